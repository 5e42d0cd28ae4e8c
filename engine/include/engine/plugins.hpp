#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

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

// Tells a runner that sleeps between passes when the next pass is due: at once when another
// thread has news for the systems (a packet arrived), else at the earliest deadline a system
// asked for during the pass. Shared, so that other threads can hold it.
class PassWaker {
public:
    // Any thread: the next pass should run now (or right after the one under way).
    void wake();
    // A system, during a pass: the next pass is due no later than `after` from now.
    void due_within(Duration after);

    // The runner: before a pass, forgets the deadlines of the last one. Wakes that come during
    // the pass count for the wait after it.
    void begin_pass();
    // The runner, after a pass that began at `pass_start`: sleeps until woken, until the earliest
    // deadline asked for, or `longest` after the pass began, whichever comes first, but in any case
    // until `shortest` after the pass began.
    void wait(std::chrono::steady_clock::time_point pass_start, Duration longest, Duration shortest = {});

private:
    std::mutex mutex_;
    std::condition_variable woken_cv_;
    bool woken_ = false;
    std::optional<Duration> due_;
};

// The application's waker, as a resource for the systems (present only with a sleeping runner).
struct PassWake {
    std::shared_ptr<PassWaker> waker = std::make_shared<PassWaker>();
};

// Drives the application without a window: either one pass, or passes in a loop until an exit
// request. The loop waits `wait` between the start of one pass and the next (zero: back to back),
// or, `on_demand`, sleeps until the PassWake resource it inserts is woken or a deadline asked for
// through it comes, and at most `wait` between passes.
struct ScheduleRunnerPlugin {
    bool run_once = false;
    std::chrono::nanoseconds wait{0};
    bool on_demand = false;
    // With `on_demand`: passes begin at least this far apart, however often the loop is woken, so
    // that news arriving by the thousand a second is taken in batches instead of one pass each.
    std::chrono::nanoseconds shortest{0};
    // With `on_demand`: SIGINT and SIGTERM end the loop after the pass under way, so that the
    // application lets go of what it holds in order (a server closes its connections, telling its
    // peers) instead of the process ending in the middle of a pass. A second signal ends the
    // process as usual.
    bool stop_on_termination = false;
    static ScheduleRunnerPlugin loop(std::chrono::nanoseconds wait = {}) { return {false, wait, false, {}, false}; }
    static ScheduleRunnerPlugin once() { return {true, {}, false, {}, false}; }
    // For a server: no pass without news or a deadline, none further apart than `longest`, and
    // none closer together than `shortest`.
    static ScheduleRunnerPlugin when_woken(std::chrono::nanoseconds longest, std::chrono::nanoseconds shortest = {}) {
        return {false, longest, true, shortest, false};
    }
    ScheduleRunnerPlugin stopping_on_termination() const {
        ScheduleRunnerPlugin copy = *this;
        copy.stop_on_termination = true;
        return copy;
    }
    void build(App& app) const;
};

// What a windowless application needs: task pools, the frame counter, time and a looping runner.
struct MinimalPlugins {
    ScheduleRunnerPlugin runner = ScheduleRunnerPlugin::loop();
    void build(App& app) const;
};

}  // namespace engine
