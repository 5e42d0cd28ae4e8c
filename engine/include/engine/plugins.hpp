#pragma once

#include <chrono>
#include <memory>

#include "engine/app.hpp"
#include "engine/tasks.hpp"
#include "engine/time.hpp"

namespace engine {

// The pool for blocking work, shared by every feature that needs one.
struct IoTaskPool {
    std::shared_ptr<TaskPool> pool;
};

struct TaskPoolPlugin {
    void build(App& app) const;
};

// Drives the application without a window: either one pass, or passes in a loop until an exit
// request, waiting `wait` between the start of one pass and the next (zero: back to back).
struct ScheduleRunnerPlugin {
    bool run_once = false;
    std::chrono::nanoseconds wait{0};
    static ScheduleRunnerPlugin loop(std::chrono::nanoseconds wait = {}) { return {false, wait}; }
    static ScheduleRunnerPlugin once() { return {true, {}}; }
    void build(App& app) const;
};

// What a windowless application needs: task pools, the frame counter, time and a looping runner.
struct MinimalPlugins {
    ScheduleRunnerPlugin runner = ScheduleRunnerPlugin::loop();
    void build(App& app) const;
};

}  // namespace engine
