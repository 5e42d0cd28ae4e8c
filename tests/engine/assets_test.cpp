/*
 * Checks asset loading from embedded files, from path lookup in the reader to handles, load states
 * and stores in the server. Each server test gets an App from setup, which registers the source
 * before the plugin that brings the server, then two asset stores and one loader for three
 * extensions. Loads return a handle at once; settle then runs passes until none is pending, and
 * the tests compare states and stored values with what load_text makes of the bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/assets.hpp"
#include "engine/ecs.hpp"
#include "wait.hpp"

using namespace engine;

namespace {

const std::uint8_t SPLASH[] = {'s', 'p', 'l', 'a', 's', 'h'};
const std::uint8_t MODEL[] = {'m', 'o', 'd', 'e', 'l'};
// The lone question mark is what load_text rejects, so this entry is found and read but fails in
// the loader.
const std::uint8_t BROKEN[] = {'?'};
const EmbeddedFile FILES[] = {
    {"sounds\\splash.wav", SPLASH},
    {"rabbit.glb", MODEL},
    {"broken.txt", BROKEN},
};

// Same shape as Part but a separate type, so a file's own asset and its labelled parts land in
// different Assets stores.
struct Text {
    std::string value;
};
struct Part {
    std::string value;
};

// Stands in for a model: the file's own asset plus two labelled parts.
Text load_text(std::span<const std::uint8_t> bytes, LoadContext& context) {
    std::string s(bytes.begin(), bytes.end());
    if (s == "?") throw AssetLoadError("unreadable");
    // The label is what follows '#' in a request: "rabbit.glb#Scene0" gets this part, with the
    // value "model scene".
    context.add_labeled_asset<Part>("Scene0", Part{s + " scene"});
    context.add_labeled_asset<Part>("Mesh0", Part{s + " mesh"});
    return Text{s};
}

void setup(App& app) {
    register_default_asset_source(app, [] { return std::make_unique<EmbeddedAssetReader>(FILES); });
    app.add_plugins(AssetPlugin{});
    init_asset<Text>(app);
    init_asset<Part>(app);
    for (auto ext : {"glb", "wav", "txt"})
        register_asset_loader<Text>(app, {ext}, load_text);
}

// Passes until nothing is loading any more (bounded).
void settle(App& app) {
    auto* server = app.world().resource<AssetServer>();
    test_support::poll_until(test_support::PATIENCE, [&] {
        if (server->pending_loads() == 0) return true;
        app.update();
        return false;
    });
    // Runs even when nothing was pending, so a caller always looks at the world after at least one
    // pass.
    app.update();
}

}  // namespace

TEST(EmbeddedAssetReader, FindsEntriesByPathComponents) {
    EmbeddedAssetReader reader(FILES);
    struct Case {
        const char* request;
        bool found;
    };
    const Case cases[] = {
        {"sounds/splash.wav", true},
        {"sounds\\splash.wav", true},
        {"Sounds/splash.wav", false},  // letter case counts
        {"sounds/Splash.wav", false},
        {"splash.wav", false},
        {"rabbit.glb", true},
        {"rabbit.glb.meta", false},  // no metadata files: loaders use their defaults
        {"sounds/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto bytes = reader.read(c.request);
        // Stops the test on a mismatch, because the check below dereferences the result.
        ASSERT_EQ(bytes.has_value(), c.found);
        if (c.found) {
            EXPECT_FALSE(bytes->empty());
        }
    }
    EXPECT_EQ(reader.read("sounds/splash.wav"), std::vector<std::uint8_t>(std::begin(SPLASH), std::end(SPLASH)));
}

TEST(AssetServer, HandleIsUsableBeforeTheAssetArrives) {
    App app;
    setup(app);
    auto* server = app.world().resource<AssetServer>();
    Handle<Part> scene = server->load<Part>("rabbit.glb#Scene0");
    ASSERT_TRUE(scene.valid());
    // Checked before any pass has run: the handle is valid while its store still has nothing for
    // it.
    EXPECT_EQ(server->load_state(scene), LoadState::Loading);
    EXPECT_EQ(app.world().resource<Assets<Part>>()->get(scene), nullptr);

    // Asking again while it loads gives the same handle; the file is read once.
    EXPECT_EQ(server->load<Part>("rabbit.glb#Scene0"), scene);
    Handle<Text> whole = server->load<Text>("rabbit.glb");
    settle(app);

    EXPECT_EQ(server->load_state(scene), LoadState::Loaded);
    ASSERT_NE(app.world().resource<Assets<Part>>()->get(scene), nullptr);
    EXPECT_EQ(app.world().resource<Assets<Part>>()->get(scene)->value, "model scene");
    ASSERT_NE(app.world().resource<Assets<Text>>()->get(whole), nullptr);
    EXPECT_EQ(app.world().resource<Assets<Text>>()->get(whole)->value, "model");
}

TEST(AssetServer, FailuresLeaveTheHandleEmptyForGood) {
    App app;
    setup(app);
    auto* server = app.world().resource<AssetServer>();
    struct Case {
        const char* path;
    };
    const Case cases[] = {
        {"sounds/missing.wav"},     // no such file
        {"Sounds/splash.wav"},      // letter case counts
        {"rabbit.glb#Scene7"},      // the file makes no such part
        {"broken.txt"},             // the loader rejects the bytes
        {"notes.md"},               // no loader for the extension
    };
    // Holds the handles through settle, so that their states can still be asked for afterwards.
    std::vector<Handle<Part>> parts;
    std::vector<Handle<Text>> texts;
    for (const auto& c : cases) {
        std::string p = c.path;
        // A path with a label names a Part, one without names the file's Text; only
        // "rabbit.glb#Scene7" goes to parts.
        if (p.find('#') != std::string::npos) parts.push_back(server->load<Part>(p));
        else texts.push_back(server->load<Text>(p));
    }
    // Failed loads must leave the pending count too, or this would poll until its time limit.
    settle(app);
    for (const auto& h : parts) {
        EXPECT_EQ(server->load_state(h), LoadState::Failed);
        EXPECT_EQ(app.world().resource<Assets<Part>>()->get(h), nullptr);
    }
    for (const auto& h : texts) {
        EXPECT_EQ(server->load_state(h), LoadState::Failed);
        EXPECT_EQ(app.world().resource<Assets<Text>>()->get(h), nullptr);
    }
}

TEST(AssetServer, TheDefaultSourceCannotBeReplacedOnceTheServerExists) {
    App app;
    setup(app);
    EXPECT_THROW(register_default_asset_source(app, [] { return std::make_unique<EmbeddedAssetReader>(FILES); }),
                 std::logic_error);
}
