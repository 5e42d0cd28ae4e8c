/*
 * Turns glTF bytes into mesh, material and scene assets, and later turns those scene assets into
 * entity trees. load_gltf parses from memory, converts materials, then meshes, then nodes, since
 * each step looks up handles made by the one before. A scene comes out as a flat node list with
 * parents ahead of children. spawn_scenes relies on that order when it walks the list once and
 * hangs each entity under its parent. Geometry that cannot be read is left out piece by piece,
 * while a failed parse ends the load.
 */
#include "engine/render/scene.hpp"

#include <cstring>
#include <functional>

#include <glm/gtc/type_ptr.hpp>
#include <glm/gtx/matrix_decompose.hpp>
#include <tiny_gltf.h>

namespace engine {

// Works by polling: a root whose scene asset is not there yet is passed over and tried again on
// the next call, and SceneSpawned keeps a finished root from being filled twice.
void spawn_scenes(World& world) {
    auto* roots = world.find_storage<SceneRoot>();
    const Assets<Scene>* scenes = world.resource<Assets<Scene>>();
    if (!roots || !scenes) return;
    // Roots are gathered first because the spawning below adds entities and components, which must
    // not happen while the root storage is being iterated.
    std::vector<Entity> ready;
    for (Entity e : roots->entities())
        if (!world.has<SceneSpawned>(e) && scenes->get(roots->get(e.index)->scene)) ready.push_back(e);
    for (Entity root : ready) {
        // Copied: spawning below may grow the scene root storage and move the component.
        const Handle<Scene> handle = world.get<SceneRoot>(root)->scene;
        const Scene& scene = *scenes->get(handle);
        // Maps a node's index in the scene to its entity, so that later nodes can find their
        // parent.
        std::vector<Entity> spawned(scene.nodes.size());
        for (std::size_t i = 0; i < scene.nodes.size(); ++i) {
            const SceneNode& node = scene.nodes[i];
            Entity e = world.spawn();
            world.insert(e, node.transform);
            world.insert(e, Visibility::Inherited);
            // Only a parent earlier in the list has an entity by now. Index -1, or one not below
            // i, puts the node directly under the root. With parents -1, 0, 0 the first node hangs
            // under the root and the other two under the first.
            const bool nested = node.parent >= 0 && std::size_t(node.parent) < i;
            world.add_child(nested ? spawned[std::size_t(node.parent)] : root, e);
            for (const SceneNode::Primitive& p : node.primitives) {
                // Each primitive gets a child entity of its own, as an entity carries one mesh and
                // one material. Its identity transform leaves it exactly where the node is.
                Entity prim = world.spawn();
                world.insert(prim, Transform{});
                world.insert(prim, Visibility::Inherited);
                world.insert(prim, Mesh3d{p.mesh});
                world.insert(prim, MeshMaterial3d{p.material});
                world.add_child(e, prim);
            }
            spawned[i] = e;
        }
        // Set last, once the whole tree stands; from then on the gathering loop skips this root.
        world.insert(root, SceneSpawned{});
    }
}

namespace {

// Reads one accessor as floats, `width` components per element; integer components count as
// normalised when the accessor says so.
bool read_floats(const tinygltf::Model& model, int accessor_index, int width, std::vector<float>& out) {
    if (accessor_index < 0 || std::size_t(accessor_index) >= model.accessors.size()) return false;
    const tinygltf::Accessor& acc = model.accessors[std::size_t(accessor_index)];
    const int components = tinygltf::GetNumComponentsInType(std::uint32_t(acc.type));
    // A wider accessor is accepted and its extra components are ignored. A narrower one is
    // refused, except three components read as four, the case of an RGB colour without alpha.
    if (components < width && !(width == 4 && components == 3)) return false;
    if (acc.bufferView < 0 || std::size_t(acc.bufferView) >= model.bufferViews.size()) return false;
    const tinygltf::BufferView& view = model.bufferViews[std::size_t(acc.bufferView)];
    if (view.buffer < 0 || std::size_t(view.buffer) >= model.buffers.size()) return false;
    const auto& data = model.buffers[std::size_t(view.buffer)].data;
    const int component_size = tinygltf::GetComponentSizeInBytes(std::uint32_t(acc.componentType));
    if (component_size <= 0) return false;
    const std::size_t element = std::size_t(component_size) * std::size_t(components);
    // A byteStride of 0 means tightly packed, so the step is the element itself: 12 bytes for
    // three floats.
    const std::size_t stride = view.byteStride ? view.byteStride : element;
    const std::size_t start = view.byteOffset + acc.byteOffset;
    // The last element needs only its own bytes, not a full stride. Ten 12-byte elements at stride
    // 24 end at 24 * 9 + 12 = 228 bytes past start. The count test comes first because count - 1
    // would wrap around at zero.
    if (acc.count > 0 && start + stride * (acc.count - 1) + element > data.size()) return false;
    out.resize(acc.count * std::size_t(width));
    for (std::size_t i = 0; i < acc.count; ++i) {
        const unsigned char* p = data.data() + start + stride * i;
        for (int c = 0; c < width; ++c) {
            float v = 1.0f;  // a missing alpha
            if (c < components) {
                const unsigned char* q = p + std::size_t(c) * std::size_t(component_size);
                switch (acc.componentType) {
                    // Copied with memcpy because the bytes may not be aligned for a float.
                    case TINYGLTF_COMPONENT_TYPE_FLOAT: std::memcpy(&v, q, 4); break;
                    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: v = acc.normalized ? *q / 255.0f : float(*q); break;
                    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
                        std::uint16_t s;
                        std::memcpy(&s, q, 2);
                        v = acc.normalized ? s / 65535.0f : float(s);
                        break;
                    }
                    // Other component types are refused after `out` has been resized, so its
                    // contents mean nothing unless the function returns true.
                    default: return false;
                }
            }
            out[i * std::size_t(width) + std::size_t(c)] = v;
        }
    }
    return true;
}

// Widens indices of one, two or four bytes to 32 bits. It checks only that the bytes lie inside
// the buffer; whether an index names an existing vertex is checked by load_gltf.
bool read_indices(const tinygltf::Model& model, int accessor_index, std::vector<std::uint32_t>& out) {
    if (accessor_index < 0 || std::size_t(accessor_index) >= model.accessors.size()) return false;
    const tinygltf::Accessor& acc = model.accessors[std::size_t(accessor_index)];
    if (acc.bufferView < 0 || std::size_t(acc.bufferView) >= model.bufferViews.size()) return false;
    const tinygltf::BufferView& view = model.bufferViews[std::size_t(acc.bufferView)];
    if (view.buffer < 0 || std::size_t(view.buffer) >= model.buffers.size()) return false;
    const auto& data = model.buffers[std::size_t(view.buffer)].data;
    const int size = tinygltf::GetComponentSizeInBytes(std::uint32_t(acc.componentType));
    if (size != 1 && size != 2 && size != 4) return false;
    const std::size_t stride = view.byteStride ? view.byteStride : std::size_t(size);
    const std::size_t start = view.byteOffset + acc.byteOffset;
    if (acc.count > 0 && start + stride * (acc.count - 1) + std::size_t(size) > data.size()) return false;
    out.resize(acc.count);
    for (std::size_t i = 0; i < acc.count; ++i) {
        const unsigned char* p = data.data() + start + stride * i;
        std::uint32_t v = 0;
        if (size == 1) v = *p;
        if (size == 2) {
            std::uint16_t s;
            std::memcpy(&s, p, 2);
            v = s;
        }
        if (size == 4) std::memcpy(&v, p, 4);
        out[i] = v;
    }
    return true;
}

// Factors are taken as linear colour, and a factor list of unexpected length leaves the
// StandardMaterial default in place.
StandardMaterial convert_material(const tinygltf::Material& m) {
    StandardMaterial out;
    const auto& pbr = m.pbrMetallicRoughness;
    if (pbr.baseColorFactor.size() == 4)
        out.base_color = Color::linear_rgba(float(pbr.baseColorFactor[0]), float(pbr.baseColorFactor[1]),
                                            float(pbr.baseColorFactor[2]), float(pbr.baseColorFactor[3]));
    out.metallic = float(pbr.metallicFactor);
    out.perceptual_roughness = float(pbr.roughnessFactor);
    if (m.emissiveFactor.size() == 3)
        out.emissive = Color::linear_rgb(float(m.emissiveFactor[0]), float(m.emissiveFactor[1]),
                                         float(m.emissiveFactor[2]));
    // Everything but BLEND becomes Opaque, including glTF's MASK.
    out.alpha_mode = m.alphaMode == "BLEND" ? AlphaMode::Blend : AlphaMode::Opaque;
    if (m.doubleSided) out.cull_mode.reset();
    return out;
}

Transform node_transform(const tinygltf::Node& node) {
    Transform t;
    // A full matrix wins over separate translation, rotation and scale. glTF and glm both store
    // matrices by column, so the 16 values are copied straight across. Skew and perspective are
    // dropped, as Transform is filled only with scale, rotation and translation.
    if (node.matrix.size() == 16) {
        glm::mat4 m;
        for (int i = 0; i < 16; ++i) glm::value_ptr(m)[i] = float(node.matrix[std::size_t(i)]);
        glm::vec3 skew;
        glm::vec4 perspective;
        glm::decompose(m, t.scale, t.rotation, t.translation, skew, perspective);
        return t;
    }
    if (node.translation.size() == 3)
        t.translation = {float(node.translation[0]), float(node.translation[1]), float(node.translation[2])};
    // glm::quat's constructor takes w first, hence index 3 ahead of 0, 1 and 2.
    if (node.rotation.size() == 4)  // glTF stores x, y, z, w
        t.rotation = glm::quat(float(node.rotation[3]), float(node.rotation[0]), float(node.rotation[1]),
                               float(node.rotation[2]));
    if (node.scale.size() == 3) t.scale = {float(node.scale[0]), float(node.scale[1]), float(node.scale[2])};
    return t;
}

// Every asset is served from memory: a file that points at other files is refused, not read from
// the disk.
bool no_file_exists(const std::string&, void*) { return false; }
std::string keep_path(const std::string& path, void*) { return path; }
// The message is appended to the loader's error text, which load_gltf hands to its caller when the
// parse fails.
bool no_file_read(std::vector<unsigned char>*, std::string* err, const std::string& path, void*) {
    if (err) *err += "external file not available: " + path + "\n";
    return false;
}
bool no_file_write(std::string*, const std::string&, const std::vector<unsigned char>&, void*) { return false; }
// Textures are not used, so their images are not decoded.
bool skip_image(tinygltf::Image*, const int, std::string*, std::string*, int, int, const unsigned char*, int, void*) {
    // Returning false would make the loader treat the image as broken and fail the whole file.
    return true;
}

}  // namespace

std::optional<Gltf> load_gltf(std::span<const std::uint8_t> bytes, Assets<Mesh>& meshes,
                              Assets<StandardMaterial>& materials, Assets<Scene>& scenes, std::string* error) {
    tinygltf::TinyGLTF loader;
    // Both sets of callbacks must be in place before either Load call, since parsing is what
    // invokes them.
    loader.SetImageLoader(skip_image, nullptr);
    loader.SetFsCallbacks({no_file_exists, keep_path, no_file_read, no_file_write, nullptr});
    tinygltf::Model model;
    std::string err, warn;
    bool ok;
    // Binary glTF starts with these four bytes; anything else is parsed as JSON text. The size is
    // tested first so that memcmp does not read past a shorter input.
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "glTF", 4) == 0)
        ok = loader.LoadBinaryFromMemory(&model, &err, &warn, bytes.data(), unsigned(bytes.size()), "");
    else
        ok = loader.LoadASCIIFromString(&model, &err, &warn, reinterpret_cast<const char*>(bytes.data()),
                                        unsigned(bytes.size()), "");
    // Nothing has been added to the asset stores yet, so a failed parse leaves them as they were.
    if (!ok) {
        if (error) *error = err.empty() ? "not a glTF file" : err;
        return std::nullopt;
    }

    Gltf out;
    // Keeps the file's order, so a primitive's material index can be used directly on
    // out.materials.
    for (const auto& m : model.materials) out.materials.push_back(materials.add(convert_material(m)));
    Handle<StandardMaterial> fallback;

    // Primitives of each glTF mesh, as (mesh, material) handle pairs.
    std::vector<std::vector<SceneNode::Primitive>> mesh_primitives(model.meshes.size());
    // Each glTF mesh is converted once, and nodes that use the same mesh share its handles. A mesh
    // whose primitives are all skipped keeps an empty list, and its nodes still exist without
    // geometry.
    for (std::size_t mi = 0; mi < model.meshes.size(); ++mi) {
        for (const tinygltf::Primitive& prim : model.meshes[mi].primitives) {
            if (prim.mode != TINYGLTF_MODE_TRIANGLES && prim.mode != -1) continue;
            auto attribute = [&](const char* name) {
                auto it = prim.attributes.find(name);
                // Both readers refuse -1, so a missing attribute takes the same path as an
                // unreadable one.
                return it == prim.attributes.end() ? -1 : it->second;
            };
            std::vector<float> pos, nrm, uv, col;
            // Positions and normals are both required, one normal per position; otherwise the
            // primitive is skipped.
            if (!read_floats(model, attribute("POSITION"), 3, pos) || !read_floats(model, attribute("NORMAL"), 3, nrm) ||
                nrm.size() != pos.size())
                continue;
            Mesh mesh;
            const std::size_t n = pos.size() / 3;
            for (std::size_t i = 0; i < n; ++i) {
                mesh.positions.emplace_back(pos[3 * i], pos[3 * i + 1], pos[3 * i + 2]);
                mesh.normals.emplace_back(nrm[3 * i], nrm[3 * i + 1], nrm[3 * i + 2]);
            }
            // Texture coordinates and colours are optional: if unreadable or of another count,
            // only that attribute stays empty and the primitive is kept.
            if (read_floats(model, attribute("TEXCOORD_0"), 2, uv) && uv.size() == 2 * n)
                for (std::size_t i = 0; i < n; ++i) mesh.uvs.emplace_back(uv[2 * i], uv[2 * i + 1]);
            if (read_floats(model, attribute("COLOR_0"), 4, col) && col.size() == 4 * n)
                for (std::size_t i = 0; i < n; ++i) mesh.colors.emplace_back(col[4 * i], col[4 * i + 1], col[4 * i + 2], col[4 * i + 3]);
            if (prim.indices >= 0) {
                if (!read_indices(model, prim.indices, mesh.indices)) continue;
            } else {
                // Without an index list the vertices are used in order, three to a triangle.
                for (std::uint32_t i = 0; i < n; ++i) mesh.indices.push_back(i);
            }
            bool in_range = true;
            for (std::uint32_t i : mesh.indices) in_range = in_range && i < n;
            // One index at or beyond n drops the whole primitive, so that no stored mesh refers to
            // a vertex it does not have.
            if (!in_range) continue;
            // Cuts off an incomplete last triangle: 8 indices become 6.
            mesh.indices.resize(mesh.indices.size() - mesh.indices.size() % 3);

            Handle<StandardMaterial> material;
            if (prim.material >= 0 && std::size_t(prim.material) < out.materials.size()) {
                material = out.materials[std::size_t(prim.material)];
            } else {
                // The default material is made at most once per load, when first needed. It is not
                // listed in out.materials, whose indices must go on matching the file's.
                if (!fallback) fallback = materials.add(StandardMaterial{});
                material = fallback;
            }
            Handle<Mesh> handle = meshes.add(std::move(mesh));
            out.meshes.push_back(handle);
            mesh_primitives[mi].push_back({handle, material});
        }
    }

    for (const tinygltf::Scene& s : model.scenes) {
        Scene scene;
        // Parents before children; a node reached twice (not a tree) is taken once.
        std::vector<bool> seen(model.nodes.size(), false);
        // Walks depth first and appends each node before its children. Marking nodes as seen also
        // ends the recursion if children form a cycle. The marks belong to one scene, so a node
        // used by two scenes appears in both.
        std::function<void(int, int)> visit = [&](int index, int parent) {
            if (index < 0 || std::size_t(index) >= model.nodes.size() || seen[std::size_t(index)]) return;
            seen[std::size_t(index)] = true;
            const tinygltf::Node& node = model.nodes[std::size_t(index)];
            SceneNode out_node;
            out_node.name = node.name;
            out_node.transform = node_transform(node);
            out_node.parent = parent;
            if (node.mesh >= 0 && std::size_t(node.mesh) < mesh_primitives.size())
                out_node.primitives = mesh_primitives[std::size_t(node.mesh)];
            // The position in scene.nodes, not the glTF index, is what children record as parent.
            // If root 4 has the childless children 2 and 7, the list holds 4, 2, 7 with parents
            // -1, 0, 0.
            const int self = int(scene.nodes.size());
            scene.nodes.push_back(std::move(out_node));
            for (int child : node.children) visit(child, self);
        };
        for (int root : s.nodes) visit(root, -1);
        out.scenes.push_back(scenes.add(std::move(scene)));
    }
    return out;
}

}  // namespace engine
