#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/assets.hpp"
#include "engine/render/material.hpp"
#include "engine/render/mesh.hpp"
#include "engine/render/transform.hpp"

namespace engine {

// One node of a scene: its transform relative to its parent node and what it draws. Each
// primitive becomes a child entity of the node's entity, so that each can carry its own material.
struct SceneNode {
    std::string name;
    Transform transform;
    int parent = -1;  // index of an earlier node, -1 for a top node
    struct Primitive {
        Handle<Mesh> mesh;
        Handle<StandardMaterial> material;
    };
    std::vector<Primitive> primitives;
};

// A tree of nodes that can be instantiated any number of times. Nodes come parents first.
struct Scene {
    std::vector<SceneNode> nodes;
};

// Put on an entity to instantiate the scene's nodes as its descendants, as soon as the scene has
// loaded (checked every PostUpdate). The entity keeps its own transform; the scene's top nodes
// become its children.
struct SceneRoot {
    Handle<Scene> scene;
};

// Put on a scene root once its nodes have been spawned.
struct SceneSpawned {};

void spawn_scenes(World& world);

// What a glTF file holds, added to the stores: scenes in file order, and the meshes (one per
// primitive) and materials they use.
struct Gltf {
    std::vector<Handle<Scene>> scenes;
    std::vector<Handle<Mesh>> meshes;
    std::vector<Handle<StandardMaterial>> materials;
};

// Reads a glTF 2.0 file, binary (.glb) or JSON with embedded buffers, from memory. Materials take
// the base colour (linear), metallic, roughness and emissive factors, the alpha mode (blend, or
// opaque for anything else) and double-sidedness; textures are ignored. Triangle primitives
// without normals are skipped. None, with the reason in error, when the file cannot be read.
std::optional<Gltf> load_gltf(std::span<const std::uint8_t> bytes, Assets<Mesh>& meshes,
                              Assets<StandardMaterial>& materials, Assets<Scene>& scenes,
                              std::string* error = nullptr);

}  // namespace engine
