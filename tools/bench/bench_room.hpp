// A room on this machine for the benchmarks that drive the host process: a signalling server that
// keeps the host roles in memory only, and the host under test, each a child process.
// Needs PELLWICK_SIGNALING_EXE, the test support's child_process.hpp on the include path.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace bench {

// Peers offer only the loopback address and ask no STUN server: nothing leaves this machine.
inline void offer_loopback_only() {
    setenv("PELLWICK_STUN_SERVERS", "", 1);
    setenv("PELLWICK_ICE_ADDRESSES", "127.0.0.1", 1);
}

// A signalling server on `port` ("0": one it chooses) with its host roles in memory only and no
// bound per address: every peer of a bench comes from this machine's loopback address, which a
// real server would take for one machine and hold back. `exe` is the server of this build unless
// another build's is given.
inline std::vector<std::string> signaling_command(const std::string& port, const std::string& exe = PELLWICK_SIGNALING_EXE) {
    return {exe, "--port", port, "--state-file", "", "--max-connections-per-address", "0",
            "--max-room-players-per-address", "0", "--connection-rate-per-address", "0"};
}

struct HostRoom {
    // `port` "0" lets the signalling server choose; the host starts once that server listens.
    HostRoom(const std::string& host_exe, const std::string& room, const std::string& port = "0",
             const std::string& signaling_exe = PELLWICK_SIGNALING_EXE)
        : signaling(signaling_command(port, signaling_exe)) {
        using namespace std::chrono_literals;
        const auto address = signaling.wait_for("listening on ", 5s);
        if (!address) return;
        base_url = *address;
        room_url = base_url + "/" + room;
        host = std::make_unique<test_support::ChildProcess>(
            std::vector<std::string>{host_exe, "--server", "--room", room, "--signaling-url", base_url}, true);
    }

    test_support::ChildProcess signaling;
    std::string base_url;
    std::string room_url;
    std::unique_ptr<test_support::ChildProcess> host;  // null when the signalling server never listened
};

}  // namespace bench
