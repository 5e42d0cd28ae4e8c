/*
 * Checks the update check from the inside out: ordering and parsing version texts, picking a newer
 * version out of a JSON manifest, fetching that manifest over HTTP, and running the fetch as an
 * engine plugin. The network tests start a LocalHttpServer with a fixed answer and compare both
 * the result and the paths it was asked for. The plugin tests step an engine::App until its
 * UpdateStatus resource leaves Checking. The cases take 0.2.3 as the version that is running, so
 * they depend on that number.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "local_http_server.hpp"
#include "shell/update_check.hpp"
#include "../../engine/wait.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Only 127.0.0.1, and never through a proxy that the environment may name.
struct NoProxy : ::testing::Environment {
    void SetUp() override { setenv("no_proxy", "*", 1); }
};
// The variable exists for its initialiser, which registers the environment before main runs; gtest
// then calls SetUp ahead of the first test. gtest owns and deletes the object.
const auto* const no_proxy = ::testing::AddGlobalTestEnvironment(new NoProxy);

// Puts the version in as it stands, so it must not hold characters that JSON needs escaped.
std::string manifest(const std::string& version) { return "{\"version\":\"" + version + "\"}"; }

// Steps the app until the check has finished (or the time is up).
void step_until_checked(engine::App& app) {
    // The status is looked at before each update, so no further frame runs once the check is done.
    // Running out of time is not reported here; the callers' checks of the status catch it.
    test_support::poll_until(test_support::PATIENCE, [&] {
        if (!std::holds_alternative<UpdateStatus::Checking>(app.world().resource<UpdateStatus>()->value)) return true;
        app.update();
        return false;
    });
}

}  // namespace

// Build metadata has no part in Semantic Versioning precedence, but here it breaks ties so that a
// rebuilt 0.2.3+build.5 counts as newer than 0.2.3. It is looked at last: 0.2.3-rc.1+z still ranks
// below 0.2.3.
TEST(Versions, CompareByPrecedenceThenBuildMetadata) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // sign of a <=> b
    };
    const Case cases[] = {
        {"0.2.4", "0.2.3", 1},
        {"0.2.3", "0.2.3", 0},
        {"0.2.2", "0.2.3", -1},
        {"0.10.0", "0.9.0", 1},  // numbers, not text
        {"1.0.0", "0.99.99", 1},
        {"0.3.0-beta", "0.2.3", 1},
        {"0.2.3-rc.1", "0.2.3", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},  // more identifiers rank above
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // digits rank below letters
        {"1.0.0-alpha.beta", "1.0.0-beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},  // numeric identifiers by value
        {"1.0.0-rc.1", "1.0.0", -1},
        {"1.0.0-a-b", "1.0.0-a", 1},  // ASCII order: "-" after the end
        {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", -1},  // beyond 64 bits
        {"0.2.3+build.5", "0.2.3", 1},  // build metadata breaks the tie
        {"0.2.3+build.5", "0.2.3+build.6", -1},
        {"0.2.3+build.05", "0.2.3+build.5", 1},  // equal values: more leading zeros rank above
        {"0.2.3+build.10", "0.2.3+build.9", 1},
        {"0.2.3+b", "0.2.3+7", 1},
        {"0.2.3-rc.1+z", "0.2.3", -1},  // precedence first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        auto a = parse_semver(c.a), b = parse_semver(c.b);
        ASSERT_TRUE(a && b);
        auto order = compare_versions(*a, *b);
        // Reduces the ordering to -1, 0 or 1 so that it can be compared with the table.
        EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order);
        // Swapping the arguments has to flip the sign, which catches a comparison that favours one
        // side.
        auto reverse = compare_versions(*b, *a);
        EXPECT_EQ(reverse < 0 ? -1 : reverse > 0 ? 1 : 0, -c.order);
    }
}

// The three main numbers have to fit in 64 bits: 18446744073709551615 is accepted and the next
// number is not. Leading zeros are refused there and in numeric pre-release identifiers, as in
// 1.0.0-01, but allowed in build metadata, as in +001.
TEST(Versions, AcceptOnlySemanticVersionText) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"0.2.3", true},          {"10.20.30", true},          {"1.0.0-alpha.1", true},
        {"1.0.0-0.3.7", true},    {"1.0.0-x-y-z.--", true},    {"1.0.0+20130313144700", true},
        {"1.0.0+001", true},      {"1.0.0-beta+exp.sha.5114f85", true},
        {"v0.2.4", false},        {"0.3", false},              {"0.2.3.4", false},
        {" 0.2.4", false},        {"0.2.4 ", false},           {"01.2.3", false},
        {"0.02.3", false},        {"1.0.0-01", false},         {"1.0.0-", false},
        {"1.0.0+", false},        {"1.0.0-a..b", false},       {"1.0.0+a_b", false},
        {"", false},              {"1.0.x", false},            {"18446744073709551616.0.0", false},
        {"18446744073709551615.0.0", true},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.valid) << '"' << c.text << '"';
}

// An unusable manifest and one without a newer version give the same empty result, so the caller
// cannot tell them apart. The whole body has to be valid: a good version followed by stray text,
// or beside an invalid byte elsewhere, does not count.
TEST(UpdateManifest, NamesANewerVersionOrNothing) {
    // The object around the arrays is a level too, so 127 arrays make 128 levels, the deepest
    // accepted, and 128 arrays make 129.
    std::string deep_ok = std::string(127, '[') + std::string(127, ']');
    std::string deep_bad = std::string(128, '[') + std::string(128, ']');
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> newer;
    };
    // When a member is given twice the last one wins: 9.0.0 followed by 0.2.3 yields nothing,
    // although the first would be newer.
    const Case cases[] = {
        {"the same version", manifest("0.2.3"), std::nullopt},
        {"a newer patch", manifest("0.2.4"), "0.2.4"},
        {"a pre-release of a newer version", manifest("0.3.0-beta"), "0.3.0-beta"},
        {"a pre-release of this version", manifest("0.2.3-rc.1"), std::nullopt},
        {"build metadata on this version", manifest("0.2.3+build.5"), "0.2.3+build.5"},
        {"numbers compare as numbers", manifest("0.10.0"), "0.10.0"},
        {"an older version", manifest("0.1.9"), std::nullopt},
        {"a leading v", manifest("v0.2.4"), std::nullopt},
        {"no patch number", manifest("0.3"), std::nullopt},
        {"a leading space", manifest(" 0.2.4"), std::nullopt},
        {"escapes are decoded", "{\"version\":\"0.2.\\u0034\"}", "0.2.4"},
        {"other members are ignored", "{\"notes\":[1,2],\"version\":\"1.0.0\",\"url\":null}", "1.0.0"},
        {"the last of two members counts", "{\"version\":\"9.0.0\",\"version\":\"0.2.3\"}", std::nullopt},
        {"a number", "{\"version\":0.3}", std::nullopt},
        {"null", "{\"version\":null}", std::nullopt},
        {"no version", "{\"latest\":\"0.3.0\"}", std::nullopt},
        {"an array", "[\"0.3.0\"]", std::nullopt},
        {"a string", "\"0.3.0\"", std::nullopt},
        {"a trailing line feed", manifest("0.3.0") + "\n", "0.3.0"},
        {"trailing white space", " \t" + manifest("0.3.0") + "\r\n ", "0.3.0"},
        {"something after the object", manifest("0.3.0") + "x", std::nullopt},
        {"two objects", manifest("0.3.0") + manifest("0.3.0"), std::nullopt},
        {"broken JSON", "{\"version\":\"0.3.0\"", std::nullopt},
        {"empty", "", std::nullopt},
        {"128 levels deep", "{\"version\":\"0.3.0\",\"x\":" + deep_ok + "}", "0.3.0"},
        {"129 levels deep", "{\"version\":\"0.3.0\",\"x\":" + deep_bad + "}", std::nullopt},
        {"not UTF-8", "{\"version\":\"0.3.0\",\"x\":\"\xff\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(newer_version_in_manifest(c.body), c.newer);
    }
}

TEST(UpdateCheck, AsksTheUpdateHostForItsManifest) {
    std::string exact_limit = manifest("0.3.0");
    // Trailing spaces are valid after a JSON object, so the padded body differs from a good one
    // only in its size. One more space takes it over the limit and has to turn success into
    // nothing.
    exact_limit.resize(MAX_MANIFEST_BYTES, ' ');
    struct Case {
        const char* name;
        HttpReply reply;
        std::optional<std::string> newer;
    };
    // The error replies carry a manifest with a newer version, so they fail only if the status
    // code is ignored.
    const Case cases[] = {
        {"newer", reply(200, manifest("0.2.4")), "0.2.4"},
        {"the same", reply(200, manifest("0.2.3")), std::nullopt},
        {"older", reply(200, manifest("0.1.0")), std::nullopt},
        {"broken JSON", reply(200, "{\"version\":"), std::nullopt},
        {"not found", reply(404, manifest("0.9.0")), std::nullopt},
        {"a server error", reply(500, manifest("0.9.0")), std::nullopt},
        {"a body of exactly the limit", reply(200, exact_limit), "0.3.0"},
        {"a body one byte over the limit", reply(200, exact_limit + " "), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHttpServer server([&](const std::string&) { return c.reply; });
        std::atomic<bool> cancel{false};
        EXPECT_EQ(fetch_latest_version(server.url(), cancel), c.newer);
        // Exactly one request is expected, which also shows that a failed answer is not retried.
        EXPECT_EQ(server.paths(), std::vector<std::string>{"/latest.json"});
    }
}

TEST(UpdateCheck, FollowsRedirectsOnTheSameTerms) {
    LocalHttpServer server([](const std::string& path) {
        if (path == "/latest.json") return reply(302, "", {"Location: /moved/latest.json"});
        return reply(200, manifest("1.2.3"));
    });
    std::atomic<bool> cancel{false};
    // The slash at the end of the host must not lead to a request for //latest.json.
    EXPECT_EQ(fetch_latest_version(server.url() + "/", cancel), "1.2.3");
    EXPECT_EQ(server.paths(), (std::vector<std::string>{"/latest.json", "/moved/latest.json"}));

    // A redirect loop ends in a failure, not a hang.
    LocalHttpServer loop([](const std::string&) { return reply(302, "", {"Location: /latest.json"}); });
    EXPECT_EQ(fetch_latest_version(loop.url(), cancel), std::nullopt);
    EXPECT_EQ(loop.paths().size(), 11u);  // the request and ten redirects
}

TEST(UpdateCheck, GivesUpOnAHostThatNeverAnswers) {
    // The connection is accepted and the request read, so the wait is for an answer and not for a
    // connection.
    LocalHttpServer server([](const std::string&) { return silence(); });
    std::atomic<bool> cancel{false};

    auto start = Clock::now();
    // The second limit, 300 ms, is the one that ends this exchange; the 1000 ms are not reached.
    EXPECT_EQ(fetch_latest_version(server.url(), cancel, FetchLimits{1000ms, 300ms}), std::nullopt);
    auto waited = Clock::now() - start;
    // A failure that came at once would pass the check for an empty result, so the time shows that
    // the fetch really waited. The 50 ms below the limit leave room for timer inaccuracy.
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, FetchLimits{}.total_timeout) << "the limit given, not the default";

    // Cancelled from another thread: ends well before its own time-out.
    start = Clock::now();
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    // Its time-out is twice the time allowed below, so a fetch that ignored the cancel flag would
    // fail the test.
    constexpr FetchLimits patient{1000ms, 2 * test_support::PATIENCE};
    EXPECT_EQ(fetch_latest_version(server.url(), cancel, patient), std::nullopt);
    // The thread refers to cancel, so it has to be finished before the flag is reset and used
    // again.
    canceller.join();
    EXPECT_LT(Clock::now() - start, test_support::PATIENCE);

    // Nothing listening (a closed port) or a scheme other than HTTP(S): at once.
    cancel = false;
    EXPECT_EQ(fetch_latest_version("http://127.0.0.1:1", cancel), std::nullopt);
    EXPECT_EQ(fetch_latest_version("file:///etc", cancel), std::nullopt);
}

// The status is Checking as soon as the plugin is added and changes once. An older version and an
// unreadable answer both end as NoUpdate.
TEST(UpdateCheckPlugin, PublishesTheResultOnceAndDropsTheTask) {
    struct Case {
        const char* name;
        HttpReply reply;
        bool available;
    };
    const Case cases[] = {
        {"newer", reply(200, manifest("1.0.0")), true},
        {"older", reply(200, manifest("0.0.1")), false},
        {"broken", reply(200, "<html>"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the app, so it is destroyed after it and outlives an exchange that is
        // still running.
        LocalHttpServer server([&](const std::string&) { return c.reply; });
        engine::App app;
        // Inserted before the plugin is added, so the plugin finds this host and the check stays
        // on the local server.
        app.insert_resource(UpdateHost{server.url()});
        app.add_plugins(UpdateCheckPlugin{});
        ASSERT_TRUE(std::holds_alternative<UpdateStatus::Checking>(app.world().resource<UpdateStatus>()->value));
        step_until_checked(app);
        const UpdateStatus& status = *app.world().resource<UpdateStatus>();
        if (c.available) {
            ASSERT_NE(status.available_version(), nullptr);
            EXPECT_EQ(*status.available_version(), "1.0.0");
        } else {
            EXPECT_TRUE(std::holds_alternative<UpdateStatus::NoUpdate>(status.value));
        }
        // The task resource is dropped with the result, so later frames have nothing left to poll.
        EXPECT_FALSE(app.world().has_resource<UpdateCheckTask>());
        // One check per run.
        for (int i = 0; i < 3; ++i) app.update();
        EXPECT_EQ(server.paths().size(), 1u);
    }
}

TEST(UpdateCheckPlugin, AStalledHostNeitherBlocksFramesNorTheEnd) {
    // Has to be alive when the app is reset below: stopping the server closes the held connection,
    // which would end the exchange without any cancelling.
    LocalHttpServer server([](const std::string&) { return silence(); });
    auto app = std::make_unique<engine::App>();
    app->insert_resource(UpdateHost{server.url()});
    app->add_plugins(UpdateCheckPlugin{});
    // Far short of the exchange's time-out, which a frame or the end that waited for it would reach.
    constexpr auto WITHOUT_WAITING = FetchLimits{}.total_timeout / 2;
    for (int i = 0; i < 20; ++i) {
        auto start = Clock::now();
        app->update();
        EXPECT_LT(Clock::now() - start, WITHOUT_WAITING);
        // Twenty pauses of 5 ms give the request about 100 ms to reach the server, which the count
        // of one path below needs.
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(std::holds_alternative<UpdateStatus::Checking>(app->world().resource<UpdateStatus>()->value));
    EXPECT_TRUE(app->world().has_resource<UpdateCheckTask>());
    EXPECT_EQ(server.paths().size(), 1u);
    // Ending the application cancels the exchange instead of waiting for its time-out.
    auto start = Clock::now();
    app.reset();
    EXPECT_LT(Clock::now() - start, WITHOUT_WAITING);
}

// No frame is run here: the host is settled as soon as the plugin is added. Without the variable
// the built-in default applies.
TEST(UpdateCheckPlugin, TheHostComesFromTheEnvironmentWhenSet) {
    setenv(UPDATE_HOST_VARIABLE, "http://127.0.0.1:9", 1);
    {
        engine::App app;
        app.add_plugins(UpdateCheckPlugin{});
        EXPECT_EQ(app.world().resource<UpdateHost>()->url, "http://127.0.0.1:9");
    }
    unsetenv(UPDATE_HOST_VARIABLE);
    engine::App app;
    app.add_plugins(UpdateCheckPlugin{});
    EXPECT_EQ(app.world().resource<UpdateHost>()->url, DEFAULT_UPDATE_HOST);
    // Slashes at the end of the host are dropped, however many, and the path brings its own, so
    // one slash joins the two.
    EXPECT_EQ(update_host_address(UpdateHost{"https://h.test//"}, "/windows/pellwick-latest.exe"),
              "https://h.test/windows/pellwick-latest.exe");
}
