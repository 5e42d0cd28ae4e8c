#pragma once

// Once per run the client asks the update host whether a newer version has been published; the
// home screen shows the answer. Any failure simply means that no update is shown.
#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/ecs.hpp"

// This program's version.
inline constexpr std::string_view OWN_VERSION = "0.2.3";

// Where the manifest (/latest.json) and the latest Windows build (/windows/pellwick-latest.exe)
// are published.
inline constexpr std::string_view DEFAULT_UPDATE_HOST = "https://pellwick.example";
// Replaces the default update host, for test rigs that serve a manifest on this machine.
inline constexpr const char* UPDATE_HOST_VARIABLE = "PELLWICK_UPDATE_HOST";

// The update host's base address (https://, or http:// for a server on a test rig); the
// download button uses the same host.
struct UpdateHost {
    std::string url{DEFAULT_UPDATE_HOST};
};

// The address of a file on the update host, with exactly one "/" before the path.
std::string update_host_address(const UpdateHost& host, std::string_view path);

struct UpdateStatus {
    struct Checking {};
    struct Available {
        std::string version;  // exactly as the update host wrote it
    };
    struct NoUpdate {};
    std::variant<Checking, Available, NoUpdate> value;

    // The newer version, while one is known.
    const std::string* available_version() const {
        auto* available = std::get_if<Available>(&value);
        return available ? &available->version : nullptr;
    }
};

// ---- versions ----

// A semantic version (SemVer 2.0.0): major.minor.patch, an optional pre-release part after "-"
// and optional build metadata after "+", each a list of dot-separated identifiers.
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;
};

// Nothing unless the whole text is a valid version: no "v" in front, no missing number, no
// leading zero in a number, no space anywhere.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence as SemVer defines it (a pre-release ranks below its release), and then, so that the
// order is total, build metadata: none ranks below some, and identifiers compare like pre-release
// ones except that equal numbers with more leading zeros rank above.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

// ---- the check ----

// Bounds on one exchange with the update host. A host that accepts the connection and then says
// nothing must not keep a thread busy for the whole run.
struct FetchLimits {
    std::chrono::milliseconds connect_timeout{5'000};
    std::chrono::milliseconds total_timeout{15'000};
};

// The largest manifest accepted; a longer body is refused, not cut.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 10 * 1024 * 1024;

// The version a manifest names when it ranks above this program's own, else nothing (also for
// any fault in the manifest).
std::optional<std::string> newer_version_in_manifest(std::string_view body);

// Asks the update host for its manifest; the newer version it names, or nothing on any failure.
// Gives up soon after `cancel` becomes true.
std::optional<std::string> fetch_latest_version(const std::string& host_url, const std::atomic<bool>& cancel,
                                                const FetchLimits& limits = {});

// The check under way, on a thread of its own so that a slow update host never holds up the
// shared I/O workers (which load the assets). Dropping it cancels the exchange and waits for the
// thread, which notices within about a second.
class UpdateCheckTask {
public:
    UpdateCheckTask(std::string host_url, FetchLimits limits = {});
    UpdateCheckTask(UpdateCheckTask&&) noexcept = default;
    UpdateCheckTask& operator=(UpdateCheckTask&& other) noexcept;
    ~UpdateCheckTask();

    // The result once the exchange has finished (the newer version or nothing); never waits.
    std::optional<std::optional<std::string>> poll();

private:
    std::shared_ptr<engine::TaskPool> worker_;
    std::shared_ptr<std::atomic<bool>> cancel_;
    engine::Task<std::optional<std::string>> task_;
};

void start_update_check(engine::Commands commands, engine::Res<UpdateHost> host);
void poll_update_check(engine::Option<engine::ResMut<UpdateCheckTask>> task, engine::ResMut<UpdateStatus> status,
                       engine::Commands commands);

struct UpdateCheckPlugin {
    void build(engine::App& app) const;
};
