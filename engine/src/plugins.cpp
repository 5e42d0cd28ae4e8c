#include "engine/plugins.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace engine {

namespace {

// The write end of the pipe through which the signal handler reports; -1 while nobody watches.
std::atomic<int> termination_pipe{-1};
// How SIGINT and SIGTERM were handled before the watch.
struct sigaction earlier_int {};
struct sigaction earlier_term {};

void restore_earlier_handling() {
    sigaction(SIGINT, &earlier_int, nullptr);
    sigaction(SIGTERM, &earlier_term, nullptr);
}

void on_termination_signal(int) {
    // Writing to a pipe and sigaction are among the few things a signal handler may do.
    const int fd = termination_pipe.load();
    if (fd >= 0) {
        const char byte = 1;
        (void)!::write(fd, &byte, 1);
    }
    // One signal asks for an orderly end; a second one ends the process as it would have.
    restore_earlier_handling();
}

// While it lives, the first SIGINT or SIGTERM calls `on_signal` on a thread of its own instead of
// ending the process; the signals' earlier handling is back after that signal, and when it goes.
// One at a time in a process.
class TerminationWatch {
public:
    explicit TerminationWatch(std::function<void()> on_signal) {
        if (::pipe2(fds_, O_CLOEXEC) != 0) return;
        termination_pipe.store(fds_[1]);
        struct sigaction action {};
        action.sa_handler = &on_termination_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, &earlier_int);
        sigaction(SIGTERM, &action, &earlier_term);
        thread_ = std::thread([this, on_signal = std::move(on_signal)] {
            char byte = 0;
            while (::read(fds_[0], &byte, 1) == 1) {
                if (done_.load()) return;
                on_signal();
            }
        });
    }
    ~TerminationWatch() {
        if (!thread_.joinable()) return;
        restore_earlier_handling();
        termination_pipe.store(-1);
        done_.store(true);
        const char byte = 0;
        (void)!::write(fds_[1], &byte, 1);
        thread_.join();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

private:
    int fds_[2] = {-1, -1};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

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

void PassWaker::wait(std::chrono::steady_clock::time_point pass_start, Duration longest, Duration shortest) {
    {
        std::unique_lock lock(mutex_);
        const Duration after = due_ ? std::min(*due_, longest) : longest;
        woken_cv_.wait_until(lock, pass_start + after, [this] { return woken_; });
    }
    // Whatever woke it, what comes meanwhile is taken by the same pass.
    std::this_thread::sleep_until(pass_start + shortest);
}

void ScheduleRunnerPlugin::build(App& app) const {
    if (on_demand) {
        if (!app.world().has_resource<PassWake>()) app.insert_resource(PassWake{});
        app.set_runner([longest = wait, shortest = shortest, stop_on_termination = stop_on_termination](App& a) {
            const std::shared_ptr<PassWaker> waker = a.world().resource<PassWake>()->waker;
            std::atomic<bool> terminated{false};
            std::optional<TerminationWatch> watch;
            if (stop_on_termination) {
                watch.emplace([&terminated, waker] {
                    terminated.store(true);
                    waker->wake();
                });
            }
            for (;;) {
                const auto start = std::chrono::steady_clock::now();
                waker->begin_pass();
                a.update();
                if (auto exit = a.should_exit()) return *exit;
                if (terminated.load()) return AppExit::success();
                waker->wait(start, longest, shortest);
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
