// glTF files into scenes, meshes and materials, and scenes into entities.
#include <gtest/gtest.h>

#include "gltf_sample.hpp"

using namespace engine;

TEST(Gltf, BinaryFileBecomesASceneOfPrimitives) {
    App app;
    app.add_plugins(RenderPlugin{});
    World& w = app.world();
    const std::vector<std::uint8_t> glb = render_test::two_material_glb();
    std::string error;
    // Loads into the app's own asset stores, since the SceneRoot further down is resolved through
    // their handles.
    auto gltf = load_gltf(glb, *w.resource<Assets<Mesh>>(), *w.resource<Assets<StandardMaterial>>(),
                          *w.resource<Assets<Scene>>(), &error);
    ASSERT_TRUE(gltf.has_value()) << error;
    ASSERT_EQ(gltf->scenes.size(), 1u);
    ASSERT_EQ(gltf->materials.size(), 2u);
    ASSERT_EQ(gltf->meshes.size(), 2u);
    const StandardMaterial* body = w.resource<Assets<StandardMaterial>>()->get(gltf->materials[0]);
    const StandardMaterial* eyes = w.resource<Assets<StandardMaterial>>()->get(gltf->materials[1]);
    EXPECT_EQ(body->base_color, Color::linear_rgba(1, 1, 1, 1));
    EXPECT_EQ(eyes->base_color, Color::linear_rgba(0.01f, 0.01f, 0.01f, 1));
    EXPECT_EQ(eyes->perceptual_roughness, 1.0f);
    const Mesh* body_mesh = w.resource<Assets<Mesh>>()->get(gltf->meshes[0]);
    // Four vertices for each of the six faces, as corners are not shared between faces with
    // different normals, and two triangles a face.
    EXPECT_EQ(body_mesh->vertex_count(), 24u);
    EXPECT_EQ(body_mesh->triangle_count(), 12u);

    // Instantiated under a root: the node, then one child per primitive with its material.
    Entity root = w.spawn();
    w.insert(root, Transform::from_xyz(0, 0.5f, 0));
    w.insert(root, SceneRoot{gltf->scenes[0]});
    app.update();
    EXPECT_TRUE(w.has<SceneSpawned>(root));
    const auto nodes = w.descendants(root);
    // One entity for the node and one for each of its two primitives. The order is parent before
    // children, so nodes[0] is the bare node without a mesh.
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_FALSE(w.has<Mesh3d>(nodes[0]));
    EXPECT_EQ(w.get<MeshMaterial3d>(nodes[1])->material, gltf->materials[0]);
    EXPECT_EQ(w.get<MeshMaterial3d>(nodes[2])->material, gltf->materials[1]);
    // Heights add up through the hierarchy: 0.5 from the root and 2 from the node; the primitive
    // adds nothing of its own.
    EXPECT_NEAR(w.get<GlobalTransform>(nodes[2])->translation().y, 0.5f + 2.0f, 1e-5f) << "node translation";
    // The SceneRoot is still on the root during this second pass; instantiating it again would
    // leave more than three descendants.
    app.update();
    EXPECT_EQ(w.descendants(root).size(), 3u) << "spawned once";
}

TEST(Gltf, BrokenFilesAreRefusedWithAReason) {
    Assets<Mesh> meshes;
    Assets<StandardMaterial> materials;
    Assets<Scene> scenes;
    std::vector<std::uint8_t> glb = render_test::two_material_glb();
    // In turn: no bytes, a header that stops before its length field, a file cut in half, and JSON
    // that is bare braces without any content.
    const std::vector<std::vector<std::uint8_t>> broken = {
        {},
        {'g', 'l', 'T', 'F', 2, 0, 0, 0},
        std::vector<std::uint8_t>(glb.begin(), glb.begin() + std::ptrdiff_t(glb.size() / 2)),
        {'{', '}'},
    };
    for (const auto& bytes : broken) {
        // Fresh for each input, so a message left by an earlier refusal can't pass for this one's.
        std::string error;
        EXPECT_FALSE(load_gltf(bytes, meshes, materials, scenes, &error).has_value());
        EXPECT_FALSE(error.empty());
    }
    // The stores are shared by all four attempts, so a mesh left behind by any refused file would
    // show here.
    EXPECT_EQ(meshes.size(), 0u);
}
