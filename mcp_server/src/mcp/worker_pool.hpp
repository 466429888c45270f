// A pool of worker threads that grows on demand up to a limit, for blocking work (tool calls).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mcp {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t max_workers);
    // Joins the workers after the queue has run empty.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the task and hands it to an idle worker, or starts a new worker when none is idle and
    // the limit allows.
    void post(std::function<void()> task);

    // Waits until every posted task has finished; false when the time ran out first.
    bool wait_idle(std::chrono::milliseconds timeout);

    // Lets the workers go on without being joined (the process is about to end with work in flight).
    void detach();

private:
    void run();

    std::size_t max_workers_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable all_done_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> workers_;
    std::size_t idle_ = 0;         // workers waiting for work that no task has been handed to yet
    std::size_t handed_over_ = 0;  // tasks handed to waiting workers that have not woken yet
    std::size_t outstanding_ = 0;
    bool stopping_ = false;
};

}  // namespace mcp
