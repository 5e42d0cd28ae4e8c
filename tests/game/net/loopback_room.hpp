// A room on this machine for the end-to-end tests: the signalling server and a real host, each in
// a process of its own. The test's target defines PELLWICK_EXE and PELLWICK_SIGNALING_EXE.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "../../engine/wait.hpp"
#include "child_process.hpp"
#include "loopback_room_env.hpp"

namespace test_support {

// The server keeps its host roles in memory only, so that no earlier run's host holds this room.
struct LoopbackRoom {
    explicit LoopbackRoom(const std::string& room, const std::vector<std::string>& host_options = {})
        : signaling{{PELLWICK_SIGNALING_EXE, "--port", "0", "--state-file", ""}}, env(room) {
        const auto base_url = signaling.wait_for("listening on ", PATIENCE);
        if (!base_url) return;
        std::vector<std::string> command{PELLWICK_EXE, "--server", "--room", room, "--signaling-url", *base_url};
        command.insert(command.end(), host_options.begin(), host_options.end());
        host.emplace(command);
        if (host->read_line(PATIENCE)) url = *base_url + "/" + room;
    }

    ChildProcess signaling;
    LoopbackRoomEnv env;
    std::optional<ChildProcess> host;
    std::optional<std::string> url;  // set once the signalling server and the host are up
};

}  // namespace test_support
