#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "engine/assets.hpp"

namespace engine {

struct Aabb {
    glm::vec3 min{0.0f};
    glm::vec3 max{0.0f};
    glm::vec3 center() const { return (min + max) * 0.5f; }
    glm::vec3 half_extents() const { return (max - min) * 0.5f; }
};

// The parameters a primitive builder made a mesh from. The renderer rebuilds the same shape with
// fewer triangles for copies that cover few pixels; a mesh without a shape is always drawn as is.
struct IcoSphereShape {
    float radius;
    std::uint32_t subdivisions;
};
struct FrustumShape {  // cylinders are frustums with equal radii
    float radius_top;
    float radius_bottom;
    float height;
    std::uint32_t resolution;
    std::uint32_t segments;
};
struct CapsuleShape {
    float radius;
    float half_length;
    std::uint32_t longitudes;
    std::uint32_t latitudes;
    std::uint32_t rings;
};
using MeshShape = std::variant<IcoSphereShape, FrustumShape, CapsuleShape>;

// An indexed triangle list. The vertex attributes are parallel arrays: every vertex has a position
// and a normal; uvs and colours are either empty or one per vertex. Colours are linear RGBA and
// multiply the material's base colour. Counter-clockwise triangles (seen from outside) are front
// faces. The mesh stays in main memory after upload: ray casts read it.
struct Mesh {
    std::vector<glm::vec3> positions;
    std::vector<glm::vec3> normals;
    std::vector<glm::vec2> uvs;
    std::vector<glm::vec4> colors;
    std::vector<std::uint32_t> indices;
    std::optional<MeshShape> shape;

    std::size_t vertex_count() const { return positions.size(); }
    std::size_t triangle_count() const { return indices.size() / 3; }
    Aabb compute_aabb() const;

    // All builders centre the shape on the origin with its axis along +y, and give uvs.

    // An icosahedron whose every edge is cut into subdivisions + 1 parts, pushed out to the
    // sphere: 20·(n+1)² triangles and 10·(n+1)² + 2 vertices.
    static Mesh ico_sphere(float radius, std::uint32_t subdivisions);
    // A closed cylinder: `resolution` sides around, `segments` bands along its height.
    static Mesh cylinder(float radius, float height, std::uint32_t resolution = 32, std::uint32_t segments = 1);
    // A closed cone cut flat at both ends.
    static Mesh conical_frustum(float radius_top, float radius_bottom, float height, std::uint32_t resolution = 32,
                                std::uint32_t segments = 1);
    // A cylinder of length 2·half_length with hemispheres on both ends. `latitudes` counts the
    // bands over both caps together (half per cap), `rings` the extra bands on the cylinder.
    static Mesh capsule(float radius, float half_length, std::uint32_t longitudes = 32, std::uint32_t latitudes = 16,
                        std::uint32_t rings = 0);
    // A box of the given full extents.
    static Mesh cuboid(float x_length, float y_length, float z_length);
    // A flat disc in the xz plane facing +y: a centre vertex and `resolution` rim vertices.
    static Mesh disc(float radius, std::uint32_t resolution = 32);
    // The mesh a shape describes.
    static Mesh from_shape(const MeshShape& shape);
};

// Which part of a Mesh an entity draws with which material: put both on an entity with a
// Transform to draw it.
struct Mesh3d {
    Handle<Mesh> mesh;
};

}  // namespace engine
