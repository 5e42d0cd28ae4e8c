/*
 * Checks that the files built into the game are found by path, equal what the generator makes, and
 * have the formats and contents expected of them. The tests share no state: each fetches its bytes
 * through builtin_asset_bytes, and the lookup test also goes through the engine's embedded reader.
 * Sounds are checked by reading WAV header fields at fixed offsets with u16 and u32. The rabbit
 * model goes through Glb, which splits the file into JSON and binary data so that accessors named
 * in the JSON can be read as vertices and indices.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include <glm/glm.hpp>
#include <nlohmann/json.hpp>
#include <stb/stb_image.h>

#include "asset_gen.hpp"
#include "shell/builtin_assets.hpp"
#include "engine/assets.hpp"

namespace {

// Joins four little-endian bytes, whatever the host's byte order. Each byte is widened before its
// shift, so a top byte of 0x80 or more does not overflow a signed int. The caller must keep at + 3
// inside the span.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint16_t(b[at] | b[at + 1] << 8);
}

// The parts of a GLB file that the avatar relies on.
struct Glb {
    nlohmann::json json;
    std::vector<std::uint8_t> bin;

    // Follows the GLB layout: a 12-byte header, the JSON chunk's length at 12 and type at 16, its
    // text from 20, then the binary chunk behind its own 8 bytes of length and type. With a
    // json_len of 1000, bin_at is 1020 and the data begin at 1028. A failed header check is
    // recorded but does not stop the parsing.
    explicit Glb(std::span<const std::uint8_t> bytes) {
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "glTF");
        EXPECT_EQ(u32(bytes, 4), 2u);
        EXPECT_EQ(u32(bytes, 8), bytes.size());
        std::uint32_t json_len = u32(bytes, 12);
        json = nlohmann::json::parse(bytes.begin() + 20, bytes.begin() + 20 + json_len);
        std::size_t bin_at = 20 + json_len;
        std::uint32_t bin_len = u32(bytes, bin_at);
        bin.assign(bytes.begin() + bin_at + 8, bytes.begin() + bin_at + 8 + bin_len);
    }
    const nlohmann::json& accessor(int i) const { return json["accessors"][i]; }
    // Goes from the accessor to its buffer view and takes that view's byteOffset. An accessor's
    // own offset and the view's stride are not considered, so this holds for tightly packed
    // accessors that start where their view does.
    std::size_t offset(int accessor_index) const {
        return json["bufferViews"][accessor(accessor_index)["bufferView"].get<int>()]["byteOffset"].get<std::size_t>();
    }
    std::vector<glm::vec3> vec3s(int a) const {
        std::vector<glm::vec3> out(accessor(a)["count"].get<std::size_t>());
        // A raw copy, which needs glm::vec3 to be three packed floats and the host to be
        // little-endian, as glTF data are.
        std::memcpy(out.data(), bin.data() + offset(a), out.size() * sizeof(glm::vec3));
        return out;
    }
    std::vector<std::uint16_t> indices(int a) const {
        std::vector<std::uint16_t> out(accessor(a)["count"].get<std::size_t>());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = u16(bin, offset(a) + i * 2);
        return out;
    }
};

}  // namespace

TEST(BuiltinAssets, LookupFollowsTheSourceRules) {
    struct Case {
        const char* request;
        std::size_t size;  // 0: not found
    };
    // Either slash finds a file, but case matters. A WAV's size is its 44-byte header plus two
    // bytes a sample: splash.wav has 16537 samples, so 44 + 33074 = 33118.
    const Case cases[] = {
        {"sounds/splash.wav", 33118},
        {"sounds\\splash.wav", 33118},
        {"Sounds/splash.wav", 0},
        {"rabbit.glb.meta", 0},
        {"sounds/button_hover.wav", 5336},
        {"sounds/chat_key.wav", 3572},
        {"sounds/flower_pickup.wav", 7100},
    };
    engine::EmbeddedAssetReader reader(builtin_asset_files());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto bytes = reader.read(c.request);
        EXPECT_EQ(bytes ? bytes->size() : 0, c.size);
        EXPECT_EQ(builtin_asset_bytes(c.request).size(), c.size);
    }
    std::vector<std::string> paths;
    for (const auto& f : builtin_asset_files()) paths.emplace_back(f.path);
    // Paths are stored with backslashes, and their order is checked too, so a new asset must be
    // added here in its place.
    EXPECT_EQ(paths, (std::vector<std::string>{"icon.png", "logo.png", "rabbit.glb", "shaders\\flower_aura.wgsl",
                                               "sounds\\button_hover.wav", "sounds\\chat_key.wav",
                                               "sounds\\flower_pickup.wav", "sounds\\splash.wav"}));
}

TEST(BuiltinAssets, AreExactlyWhatTheGeneratorMakes) {
    auto generated = asset_gen::generate_assets();
    // Equal counts, with a match for each generated file below, rule out a built-in file that the
    // generator no longer makes.
    ASSERT_EQ(generated.size(), builtin_asset_files().size());
    for (const auto& file : generated) {
        SCOPED_TRACE(file.path);
        auto built_in = builtin_asset_bytes(file.path);
        // With both ends given, std::equal compares lengths too, so a truncated file does not pass
        // as a matching prefix.
        EXPECT_TRUE(std::equal(built_in.begin(), built_in.end(), file.bytes.begin(), file.bytes.end()))
            << "assets/ is stale: run pellwick_asset_gen and commit what it writes";
    }
}

TEST(BuiltinAssets, ImagesAndSoundsHaveTheirFormats) {
    struct Image {
        const char* path;
        int size;
    };
    for (const Image& img : {Image{"icon.png", 256}, Image{"logo.png", 512}}) {
        SCOPED_TRACE(img.path);
        auto png = builtin_asset_bytes(img.path);
        int w = 0, h = 0, channels = 0;
        // Reads the PNG's header without decoding its pixels.
        ASSERT_TRUE(stbi_info_from_memory(png.data(), int(png.size()), &w, &h, &channels));
        EXPECT_EQ(w, img.size);
        EXPECT_EQ(h, img.size);
        EXPECT_EQ(channels, 4);
    }
    struct Sound {
        const char* path;
        std::uint32_t rate, samples;
    };
    const Sound sounds[] = {{"sounds/button_hover.wav", 44100, 2646},
                            {"sounds/chat_key.wav", 44100, 1764},
                            {"sounds/flower_pickup.wav", 44100, 3528},
                            {"sounds/splash.wav", 22050, 16537}};
    for (const auto& s : sounds) {
        SCOPED_TRACE(s.path);
        auto wav = builtin_asset_bytes(s.path);
        // Fatal, because the header fields below are read at fixed offsets without a bounds check.
        ASSERT_GE(wav.size(), 44u);
        EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
        EXPECT_EQ(u16(wav, 20), 1);   // PCM
        EXPECT_EQ(u16(wav, 22), 1);   // mono
        EXPECT_EQ(u32(wav, 24), s.rate);
        EXPECT_EQ(u16(wav, 34), 16);  // bits
        EXPECT_EQ(u32(wav, 40), s.samples * 2);
        // Short effects that fade out: the last sample is silent, and something was heard.
        int peak = 0;
        // The cast to int16_t restores the sign that u16 drops; widening to int before abs gives
        // -32768 a magnitude that fits.
        for (std::size_t i = 44; i + 1 < wav.size(); i += 2) peak = std::max(peak, std::abs(int(std::int16_t(u16(wav, i)))));
        EXPECT_GT(peak, 3000);
        EXPECT_LT(std::abs(int(std::int16_t(u16(wav, wav.size() - 2)))), 200);
    }
    std::string shader(reinterpret_cast<const char*>(builtin_asset_bytes("shaders/flower_aura.wgsl").data()),
                       builtin_asset_bytes("shaders/flower_aura.wgsl").size());
    EXPECT_NE(shader.find("@group(2) @binding(0) var<uniform>"), std::string::npos);
    EXPECT_NE(shader.find("@fragment"), std::string::npos);
}

TEST(BuiltinAssets, TheAvatarModelHasItsShape) {
    Glb glb(builtin_asset_bytes("rabbit.glb"));
    const auto& j = glb.json;
    ASSERT_EQ(j["scenes"].size(), 1u);
    ASSERT_EQ(j["nodes"].size(), 1u);
    ASSERT_EQ(j["meshes"].size(), 1u);
    const auto& prims = j["meshes"][0]["primitives"];
    ASSERT_EQ(prims.size(), 2u);

    struct Expect {
        std::size_t vertices, triangles;
        float colour;
    };
    // The body comes first, then the eyes. Each triangle takes three indices, so the body's 314
    // need 942.
    const Expect expect[] = {{682, 314, 1.0f}, {24, 8, 0.01f}};
    std::vector<glm::vec3> body_positions;
    for (int p = 0; p < 2; ++p) {
        SCOPED_TRACE(p == 0 ? "body" : "eyes");
        const auto& prim = prims[p];
        // Material and primitive share an index, which is what lets p pick the material below.
        EXPECT_EQ(prim["material"].get<int>(), p);
        int pos = prim["attributes"]["POSITION"], nrm = prim["attributes"]["NORMAL"], idx = prim["indices"];
        ASSERT_TRUE(prim["attributes"].contains("TEXCOORD_0"));
        EXPECT_EQ(glb.accessor(pos)["count"].get<std::size_t>(), expect[p].vertices);
        EXPECT_EQ(glb.accessor(idx)["count"].get<std::size_t>(), expect[p].triangles * 3);
        EXPECT_EQ(glb.accessor(idx)["componentType"].get<int>(), 5123);  // 16-bit indices
        const auto& material = j["materials"][p];
        const auto& pbr = material["pbrMetallicRoughness"];
        for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(pbr["baseColorFactor"][k].get<float>(), expect[p].colour);
        EXPECT_EQ(pbr["metallicFactor"].get<float>(), 0.0f);
        EXPECT_EQ(pbr["roughnessFactor"].get<float>(), 1.0f);
        // A single-sided material shows only front faces, so the winding checked below decides
        // whether a triangle is seen.
        EXPECT_FALSE(material.value("doubleSided", false));
        EXPECT_EQ(material.value("alphaMode", std::string("OPAQUE")), "OPAQUE");

        // Every triangle is wound counter-clockwise seen from outside: its face agrees with the
        // normals of its corners.
        auto positions = glb.vec3s(pos);
        auto normals = glb.vec3s(nrm);
        auto indices = glb.indices(idx);
        int backwards = 0;
        for (std::size_t t = 0; t < indices.size(); t += 3) {
            glm::vec3 a = positions[indices[t]], b = positions[indices[t + 1]], c = positions[indices[t + 2]];
            glm::vec3 n = normals[indices[t]] + normals[indices[t + 1]] + normals[indices[t + 2]];
            // The cross product points to the side from which a, b, c run counter-clockwise. Zero
            // counts as backwards, so a triangle without area is caught as well.
            if (glm::dot(glm::cross(b - a, c - a), n) <= 0.0f) ++backwards;
        }
        EXPECT_EQ(backwards, 0);
        for (const auto& n : normals) EXPECT_NEAR(glm::length(n), 1.0f, 1e-4f);
        if (p == 0) body_positions = positions;

        if (p == 1) {
            for (const auto& v : positions) {
                EXPECT_LT(v.x, -50.0f);  // on the face, which looks toward -x
                EXPECT_GE(v.z, 141.0f - 1e-3f);
                EXPECT_LE(v.z, 152.0f + 1e-3f);
            }
        }
    }
    // +Z up, about 234 tall, facing -x.
    glm::vec3 lo(1e9f), hi(-1e9f);
    // The box starts inside out, so the first vertex sets both corners.
    for (const auto& v : body_positions) lo = glm::min(lo, v), hi = glm::max(hi, v);
    EXPECT_NEAR(lo.x, -134.1f, 0.05f);
    EXPECT_NEAR(hi.x, 129.2f, 0.05f);
    EXPECT_NEAR(lo.y, -65.8f, 0.05f);
    EXPECT_NEAR(hi.y, 65.8f, 0.05f);
    EXPECT_NEAR(lo.z, -0.68f, 0.05f);
    EXPECT_NEAR(hi.z, 234.3f, 0.05f);
}
