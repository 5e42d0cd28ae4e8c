// Small scenes for rendering tests.
#pragma once

#include "engine/ecs.hpp"
#include "engine/render/render.hpp"

namespace render_test {

// Builds the parts of a small 3D scene directly in a World: meshes, a camera, a sun and a matte
// material to pass to the mesh spawner. Each spawner returns its new entity, so a test can adjust
// it further. The world must already hold the Mesh and StandardMaterial asset stores, because
// spawning a mesh adds to both.
inline engine::Entity spawn_mesh(engine::World& world, engine::Mesh mesh, engine::StandardMaterial material,
                                 engine::Transform transform) {
    auto& meshes = *world.resource<engine::Assets<engine::Mesh>>();
    auto& materials = *world.resource<engine::Assets<engine::StandardMaterial>>();
    engine::Entity e = world.spawn();
    world.insert(e, transform);
    world.insert(e, engine::Mesh3d{meshes.add(std::move(mesh))});
    world.insert(e, engine::MeshMaterial3d{materials.add(std::move(material))});
    return e;
}

inline engine::Entity spawn_camera(engine::World& world, glm::vec3 eye, glm::vec3 target, engine::Msaa msaa,
                                   engine::RenderTarget target_surface = engine::RenderTarget::window()) {
    engine::Entity e = world.spawn();
    world.insert(e, engine::Transform::from_translation(eye).looking_at(target, {0, 1, 0}));
    engine::Camera camera;
    camera.target = std::move(target_surface);
    world.insert(e, camera);
    world.insert(e, engine::Camera3d{});
    world.insert(e, msaa);
    return e;
}

// The meadow's sun: 2000 lux from above, travelling toward +x and -z.
inline engine::Entity spawn_sun(engine::World& world, bool shadows) {
    engine::Entity e = world.spawn();
    engine::DirectionalLight light;
    light.illuminance = 2000.0f;
    light.shadows_enabled = shadows;
    world.insert(e, light);
    // The quaternion is given as w, x, y, z. It turns the light's -z axis to about (0.48, -0.63,
    // -0.61).
    world.insert(e, engine::Transform::from_rotation(glm::quat(0.89243f, -0.37731f, -0.22787f, 0.09634f)));
    // Ambient light is a resource of the world, not a component of the sun, so it does not go away
    // with the returned entity.
    world.insert_resource(engine::AmbientLight{engine::Color::srgb(1.0f, 0.97f, 0.9f), 800.0f});
    return e;
}

inline engine::StandardMaterial matte(engine::Color color) {
    engine::StandardMaterial m;
    m.base_color = color;
    m.perceptual_roughness = 1.0f;
    return m;
}

}  // namespace render_test
