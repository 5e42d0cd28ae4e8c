/*
 * Runs queued jobs on worker threads that sleep until enqueue adds work or the destructor asks
 * them to stop.
 */
#include "engine/tasks.hpp"

#include <algorithm>

namespace engine {

TaskPool::TaskPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i)
        workers_.emplace_back([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                    // Reached empty only when stopping, so jobs already queued still run before
                    // the destructor's joins return.
                    if (jobs_.empty()) return;
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                // Runs without the lock, so a job may itself call enqueue.
                job();
            }
        });
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
}

void TaskPool::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

std::size_t default_io_threads() {
    std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // 16 cores give 4 threads, 2 give 1.
    return std::clamp<std::size_t>(cores / 4, 1, 4);
}

}  // namespace engine
