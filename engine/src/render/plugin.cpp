#include "engine/render/render.hpp"

#include <string>
#include <unordered_map>

namespace engine {

namespace {

// The asset server's glTF loader: the file is read into stores of its own, then every mesh,
// material and scene goes to the server as "Mesh{i}", "Material{i}" and "Scene{i}" (file order),
// so that "model.glb#Scene0" names the first scene and its nodes point at the shared copies.
Gltf load_gltf_asset(std::span<const std::uint8_t> bytes, LoadContext& context) {
    Assets<Mesh> meshes;
    Assets<StandardMaterial> materials;
    Assets<Scene> scenes;
    std::string error;
    std::optional<Gltf> gltf = load_gltf(bytes, meshes, materials, scenes, &error);
    if (!gltf) throw AssetLoadError(error);
    Gltf out;
    std::unordered_map<AssetId, Handle<Mesh>> mesh_handles;
    std::unordered_map<AssetId, Handle<StandardMaterial>> material_handles;
    for (std::size_t i = 0; i < gltf->meshes.size(); ++i) {
        const Mesh* mesh = meshes.get(gltf->meshes[i]);
        if (!mesh) continue;
        Handle<Mesh> handle = context.add_labeled_asset("Mesh" + std::to_string(i), *mesh);
        mesh_handles[gltf->meshes[i].id()] = handle;
        out.meshes.push_back(handle);
    }
    for (std::size_t i = 0; i < gltf->materials.size(); ++i) {
        const StandardMaterial* material = materials.get(gltf->materials[i]);
        if (!material) continue;
        Handle<StandardMaterial> handle = context.add_labeled_asset("Material" + std::to_string(i), *material);
        material_handles[gltf->materials[i].id()] = handle;
        out.materials.push_back(handle);
    }
    for (std::size_t i = 0; i < gltf->scenes.size(); ++i) {
        const Scene* scene = scenes.get(gltf->scenes[i]);
        if (!scene) continue;
        Scene shared = *scene;
        for (SceneNode& node : shared.nodes)
            for (SceneNode::Primitive& primitive : node.primitives) {
                if (auto m = mesh_handles.find(primitive.mesh.id()); m != mesh_handles.end()) primitive.mesh = m->second;
                if (auto m = material_handles.find(primitive.material.id()); m != material_handles.end())
                    primitive.material = m->second;
            }
        out.scenes.push_back(context.add_labeled_asset("Scene" + std::to_string(i), std::move(shared)));
    }
    return out;
}

}  // namespace

void RenderPlugin::build(App& app) const {
    init_asset<Mesh>(app);
    init_asset<StandardMaterial>(app);
    init_asset<Image>(app);
    init_asset<Scene>(app);
    init_asset<Gltf>(app);
    if (app.world().has_resource<AssetServer>()) register_asset_loader<Gltf>(app, {"glb", "gltf"}, load_gltf_asset);
    app.init_resource<MeshRayCache>();
    app.init_resource<ClearColor>()
        .init_resource<AmbientLight>()
        .init_resource<RenderTargetSize>()
        .init_resource<UiTextMeasure>()
        .init_resource<RenderStats>();
    app.add_plugins(TransformPlugin{});
    // Scenes first so that their new nodes get transforms the same pass; cameras last so that
    // their targets and projections are current for the next pass's Update and for drawing.
    app.add_systems(PostUpdate, named(spawn_scenes, "spawn scenes").before(propagate_transforms));
    app.add_systems(PostUpdate, chain(named(layout_ui, "layout ui"), named(update_camera_targets, "update cameras"))
                                    .after(propagate_visibility));
    app.add_systems(Render, named(render_frame, "render frame"));
}

}  // namespace engine
