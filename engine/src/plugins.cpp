#include "engine/plugins.hpp"

#include <algorithm>
#include <thread>

namespace engine {

void TaskPoolPlugin::build(App& app) const {
    if (!app.world().has_resource<IoTaskPool>())
        app.insert_resource(IoTaskPool{std::make_shared<TaskPool>(default_io_threads())});
}

void PassWaker::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    woken_cv_.notify_one();
}

void PassWaker::due_within(Duration after) {
    std::lock_guard lock(mutex_);
    if (after < Duration::zero()) after = Duration::zero();
    if (!due_ || after < *due_) due_ = after;
}

void PassWaker::begin_pass() {
    std::lock_guard lock(mutex_);
    woken_ = false;
    due_.reset();
}

void PassWaker::wait(std::chrono::steady_clock::time_point pass_start, Duration longest) {
    std::unique_lock lock(mutex_);
    const Duration after = due_ ? std::min(*due_, longest) : longest;
    woken_cv_.wait_until(lock, pass_start + after, [this] { return woken_; });
}

void ScheduleRunnerPlugin::build(App& app) const {
    if (on_demand) {
        if (!app.world().has_resource<PassWake>()) app.insert_resource(PassWake{});
        app.set_runner([longest = wait](App& a) {
            const std::shared_ptr<PassWaker> waker = a.world().resource<PassWake>()->waker;
            for (;;) {
                const auto start = std::chrono::steady_clock::now();
                waker->begin_pass();
                a.update();
                if (auto exit = a.should_exit()) return *exit;
                waker->wait(start, longest);
            }
        });
        return;
    }
    if (run_once) {
        app.set_runner([](App& a) {
            a.update();
            return a.should_exit().value_or(AppExit::success());
        });
        return;
    }
    app.set_runner([wait = wait](App& a) {
        for (;;) {
            auto start = std::chrono::steady_clock::now();
            a.update();
            if (auto exit = a.should_exit()) return *exit;
            if (wait.count() > 0) std::this_thread::sleep_until(start + wait);
        }
    });
}

void MinimalPlugins::build(App& app) const {
    app.add_plugins(TaskPoolPlugin{}, FrameCountPlugin{}, TimePlugin{}, runner);
}

}  // namespace engine
