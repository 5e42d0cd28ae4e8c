// A small binary glTF made in memory: one node (raised by 2 along y) with one mesh of two
// primitives, a white body cube and a dark eye bar in front of it (+z), each with its material.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/render/render.hpp"

namespace render_test {

// Fills the binary buffer first, noting where each array landed, then writes JSON that points at
// those offsets, and last wraps both in the GLB container. The order matters because the JSON
// states the buffer's final size.
inline std::vector<std::uint8_t> two_material_glb() {
    std::vector<std::uint8_t> bin;
    // Copies the bytes to the end of the buffer and returns where they start. Padding to a
    // multiple of 4 keeps the next array aligned: 6 bytes would take up 8.
    auto append = [&](const void* data, std::size_t size) {
        const std::size_t at = bin.size();
        bin.resize(at + size);
        std::memcpy(bin.data() + at, data, size);
        while (bin.size() % 4) bin.push_back(0);
        return at;
    };
    std::string views, accessors;
    int view_count = 0;
    // Adds three buffer views and three accessors in the order positions, normals, indices. Each
    // accessor has the same number as its view, so the first box owns 0 to 2 and the second 3 to
    // 5, the numbers written into the mesh JSON below.
    auto add_box = [&](glm::vec3 centre, glm::vec3 size) {
        engine::Mesh m = engine::Mesh::cuboid(size.x, size.y, size.z);
        for (auto& p : m.positions) p += centre;
        // Narrowed to 16 bits to match component type 5123 below; a cuboid's 24 vertices fit
        // easily.
        std::vector<std::uint16_t> indices(m.indices.begin(), m.indices.end());
        const engine::Aabb box = m.compute_aabb();
        const std::size_t pos = append(m.positions.data(), m.positions.size() * 12);
        const std::size_t nrm = append(m.normals.data(), m.normals.size() * 12);
        const std::size_t idx = append(indices.data(), indices.size() * 2);
        const std::size_t n = m.positions.size();
        // Lengths are those of the data without padding. For a cuboid they are 288, 288 and 72
        // bytes, at offsets 0, 288 and 576 for the first box.
        for (auto [offset, length] : {std::pair{pos, n * 12}, {nrm, n * 12}, {idx, indices.size() * 2}})
            views += fmt::format("{}{{\"buffer\":0,\"byteOffset\":{},\"byteLength\":{}}}", views.empty() ? "" : ",",
                                 offset, length);
        accessors += fmt::format(
            "{}{{\"bufferView\":{},\"componentType\":5126,\"count\":{},\"type\":\"VEC3\",\"min\":[{},{},{}],"
            "\"max\":[{},{},{}]}},"
            "{{\"bufferView\":{},\"componentType\":5126,\"count\":{},\"type\":\"VEC3\"}},"
            "{{\"bufferView\":{},\"componentType\":5123,\"count\":{},\"type\":\"SCALAR\"}}",
            accessors.empty() ? "" : ",", view_count, n, box.min.x, box.min.y, box.min.z, box.max.x, box.max.y,
            box.max.z, view_count + 1, n, view_count + 2, indices.size());
        view_count += 3;
    };
    add_box({0, 0, 0}, {1.5f, 1.5f, 1.5f});
    // The bar spans z from 0.75 to 0.85, so its back touches the body's front face at 0.75 and the
    // rest sticks out.
    add_box({0, 0.3f, 0.8f}, {0.9f, 0.3f, 0.1f});
    const std::string json = fmt::format(
        R"({{"asset":{{"version":"2.0"}},"scene":0,"scenes":[{{"nodes":[0]}}],)"
        R"("nodes":[{{"name":"body","mesh":0,"translation":[0,2,0]}}],)"
        R"("meshes":[{{"primitives":[{{"attributes":{{"POSITION":0,"NORMAL":1}},"indices":2,"material":0}},)"
        R"({{"attributes":{{"POSITION":3,"NORMAL":4}},"indices":5,"material":1}}]}}],)"
        R"("materials":[{{"pbrMetallicRoughness":{{"baseColorFactor":[1,1,1,1],"metallicFactor":0,"roughnessFactor":1}}}},)"
        R"({{"pbrMetallicRoughness":{{"baseColorFactor":[0.01,0.01,0.01,1],"metallicFactor":0,"roughnessFactor":1}}}}],)"
        R"("buffers":[{{"byteLength":{}}}],"bufferViews":[{}],"accessors":[{}]}})",
        bin.size(), views, accessors);
    // Chunks must end on a 4-byte boundary, and trailing spaces leave the JSON valid where zero
    // bytes would not.
    std::string padded = json;
    while (padded.size() % 4) padded.push_back(' ');

    std::vector<std::uint8_t> out;
    // Writes the lowest byte first, as GLB demands on any host: 2 becomes 2, 0, 0, 0.
    auto u32 = [&](std::uint32_t v) {
        for (int k = 0; k < 4; ++k) out.push_back(std::uint8_t(v >> (8 * k)));
    };
    u32(0x46546C67);  // "glTF"
    u32(2);
    // The whole file: a 12-byte header, then an 8-byte head before each of the two chunks. The
    // binary part needs no padding here because append already left it a multiple of 4.
    u32(std::uint32_t(12 + 8 + padded.size() + 8 + bin.size()));
    u32(std::uint32_t(padded.size()));
    u32(0x4E4F534A);  // JSON
    out.insert(out.end(), padded.begin(), padded.end());
    u32(std::uint32_t(bin.size()));
    u32(0x004E4942);  // BIN
    out.insert(out.end(), bin.begin(), bin.end());
    return out;
}

}  // namespace render_test
