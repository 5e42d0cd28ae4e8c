#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace test_support {

// The environment of an end-to-end room test, set for the host process and the clients' sockets
// and taken back at the end: configuration and state folders of the test's own (nothing of this
// machine's config is read or written, and a host's identity is the test's), no STUN server, and
// only the loopback address offered to peers, so nothing leaves this machine.
class LoopbackRoomEnv {
public:
    explicit LoopbackRoomEnv(const std::string& tag)
        : home_(std::filesystem::temp_directory_path() / ("pellwick-" + tag + "-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(home_);
        set("XDG_CONFIG_HOME", home_.string());
        set("XDG_STATE_HOME", (home_ / "state").string());
        set("PELLWICK_STUN_SERVERS", "");
        set("PELLWICK_ICE_ADDRESSES", "127.0.0.1");
    }
    ~LoopbackRoomEnv() {
        for (const auto& name : names_) unsetenv(name.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
    LoopbackRoomEnv(const LoopbackRoomEnv&) = delete;
    LoopbackRoomEnv& operator=(const LoopbackRoomEnv&) = delete;

    const std::filesystem::path& home() const { return home_; }

private:
    void set(const char* name, const std::string& value) {
        setenv(name, value.c_str(), 1);
        names_.push_back(name);
    }

    std::filesystem::path home_;
    std::vector<std::string> names_;
};

}  // namespace test_support
