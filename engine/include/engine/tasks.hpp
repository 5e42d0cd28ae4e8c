#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace engine {

// The result of work running on a pool. The game polls it once per pass; it never blocks.
template <class T>
class Task {
public:
    Task() = default;
    explicit Task(std::future<T> f) : future_(std::move(f)) {}
    bool valid() const { return future_.valid(); }
    bool is_finished() const {
        return future_.valid() && future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // The result once finished (consuming it), nothing before.
    std::optional<T> poll() {
        if (!is_finished()) return std::nullopt;
        return future_.get();
    }

private:
    std::future<T> future_;
};

// A fixed set of worker threads for blocking work (I/O, decoding) kept off the main loop.
class TaskPool {
public:
    explicit TaskPool(std::size_t threads);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    template <class F>
    auto spawn(F work) -> Task<decltype(work())> {
        using R = decltype(work());
        auto job = std::make_shared<std::packaged_task<R()>>(std::move(work));
        Task<R> task(job->get_future());
        enqueue([job] { (*job)(); });
        return task;
    }

    std::size_t thread_count() const { return workers_.size(); }

private:
    void enqueue(std::function<void()> job);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// Pool sizing: a quarter of the cores for I/O, at least one and at most four threads.
std::size_t default_io_threads();

}  // namespace engine
