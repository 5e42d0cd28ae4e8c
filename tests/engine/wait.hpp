#pragma once
// Waiting in tests for what a busy machine may be slow to do.

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// How long a test waits for something that must happen: far beyond what the busiest machine
// takes, so that reaching it means it never happens. A wait returns as soon as what it waits for
// holds, so the bound costs nothing on a quiet machine. Speed is measured in tools/bench, not here.
inline constexpr std::chrono::seconds PATIENCE{30};

// Calls `step` every `pause` until it returns true or the time is up; the last call decides.
inline bool poll_until(std::chrono::nanoseconds timeout, const std::function<bool()>& step,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (step()) return true;
        std::this_thread::sleep_for(pause);
    }
    return step();
}

}  // namespace test_support
