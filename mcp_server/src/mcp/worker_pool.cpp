#include "mcp/worker_pool.hpp"

namespace mcp {

WorkerPool::WorkerPool(std::size_t max_workers) : max_workers_(max_workers == 0 ? 1 : max_workers) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
}

void WorkerPool::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    ++outstanding_;
    // The task is handed to an idle worker now, not when that worker wakes: a burst posted before
    // it wakes must not count the same idle worker twice and queue behind it.
    if (idle_ > 0) {
        --idle_;
        ++handed_over_;
        work_ready_.notify_one();
    } else if (workers_.size() < max_workers_) {
        workers_.emplace_back([this] { run(); });
    }
}

bool WorkerPool::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return all_done_.wait_for(lock, timeout, [this] { return outstanding_ == 0; });
}

void WorkerPool::detach() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.detach();
    }
    work_ready_.notify_all();
}

void WorkerPool::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty() && !stopping_) {
            ++idle_;
            work_ready_.wait(lock, [this] { return handed_over_ > 0 || stopping_; });
            if (handed_over_ > 0) {
                --handed_over_;  // post() already took this worker off the idle count
            } else {
                --idle_;
            }
            // A worker that came free meanwhile may have taken the task: then wait again.
            if (queue_.empty() && !stopping_) continue;
        }
        if (queue_.empty()) return;  // stopping and nothing left
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        if (--outstanding_ == 0) all_done_.notify_all();
    }
}

}  // namespace mcp
