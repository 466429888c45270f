// The pools for work off the loop: Asio services of the io_context, so they live as long as the
// io_context and are stopped and joined when the io_context goes.
#include "tw/client/off_loop.hpp"
#include "tw/use_awaitable.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/quiet_trim.hpp"
#include "tw/result.hpp"
#include "tw/runtime.hpp"
#include "tw/test_gate.hpp"

namespace tw::client {
namespace asio = boost::asio;

namespace {

// Starts a thread of a pool or of the trim. A seam for tests of a thread that cannot start: while a file
// exists at the path named by TW_REMOTE_TEST_NO_THREAD, none starts, as when the system has no room for
// its stack (the same error). Unset, threads start as they can.
std::thread start_thread(std::function<void()> body) {
    static const char* const refused = std::getenv("TW_REMOTE_TEST_NO_THREAD");
    if (refused && ::access(refused, F_OK) == 0) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(body));
}

// A pool of threads started on first use, each on its own: a thread that cannot start (no memory for its
// stack, say) leaves the pool with fewer, and a later use starts it again. While no thread runs, the
// pool takes no work: its user fails that work instead.
class LazyPool : public asio::execution_context::service {
public:
    using Executor = asio::io_context::executor_type;

    LazyPool(asio::execution_context& context, unsigned threads)
        : asio::execution_context::service(context), wanted_(threads) {
        jobs_.emplace(static_cast<int>(threads));
        kept_.emplace(jobs_->get_executor());
        threads_.reserve(threads);
    }

    // Where to post a job, once at least one thread runs to take it; else why none could start.
    tw::Result<Executor, std::string> executor() {
        if (!all_started_.load(std::memory_order_acquire)) {
            if (auto failure = start_threads(); !failure.empty()) return tw::err(std::move(failure));
        }
        return jobs_->get_executor();
    }

    // A job posted to the pool starts and ends with these.
    virtual void job_started() {}
    virtual void job_ended() {}

protected:
    // The io_context ends: work under way is finished, work not yet started is dropped with the
    // coroutines waiting for it, while the io_context can still take what they leave behind.
    void shutdown() override {
        jobs_->stop();
        for (auto& thread : threads_) thread.join();
        kept_.reset();
        jobs_.reset();
    }

private:
    // Starts the threads not running yet: nothing when at least one runs, else why none could start.
    std::string start_threads() {
        std::lock_guard lock(mutex_);
        while (threads_.size() < wanted_) {
            try {
                threads_.push_back(start_thread([this] { tw::run_io_thread(*jobs_); }));
            } catch (const std::exception& failure) {
                if (!threads_.empty()) return {};
                return std::string("cannot start a worker thread: ") + failure.what();
            }
        }
        all_started_.store(true, std::memory_order_release);
        return {};
    }

    const unsigned wanted_;
    std::optional<asio::io_context> jobs_;
    std::optional<asio::executor_work_guard<Executor>> kept_;  // the threads wait for jobs until shutdown
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::atomic<bool> all_started_{false};
};

// Large work leaves its freed blocks in the allocator's arena of each thread that built or dropped a large
// tree or text, and glibc gives such memory back only from the top of an arena: after a few bursts of
// large replies an idle process would hold gigabytes it does not use. The pool's jobs are the work a
// quiet second is counted from (and whatever give_back_memory_soon is told of); the wait and the trim run
// on the trimmer's own thread, so they hold no job behind them, even with one thread in the pool.
tw::QuietTrim::Options trim_options() {
    tw::QuietTrim::Options options;
    options.start_thread = start_thread;
    // A seam for tests, which must hold a wait for the quiet in progress whatever the machine's speed:
    // with TW_REMOTE_TEST_TRIM_GATE naming a FIFO, each such wait first passes that gate
    // (tw::pass_fifo_gate). Unset, nothing waits.
    if (const char* gate = std::getenv("TW_REMOTE_TEST_TRIM_GATE")) {
        options.hold_wait = [gate] { tw::pass_fifo_gate(gate); };
    }
    return options;
}

// Decoding, rendering and encoding: half as many threads as the loop has, at least one.
class WorkPool : public LazyPool {
public:
    static asio::execution_context::id id;
    explicit WorkPool(asio::execution_context& context)
        : LazyPool(context, std::max(1u, tw::runtime_thread_count() / 2)), trim_(trim_options()) {}

    void job_started() override { trim_.work_started(); }
    void job_ended() override { trim_.work_ended(); }

private:
    void shutdown() override {
        trim_.stop();
        LazyPool::shutdown();
    }

    tw::QuietTrim trim_;
};
asio::execution_context::id WorkPool::id;

// Reading local files: a disk that is slow to answer holds these and nothing else.
class FileReadPool : public LazyPool {
public:
    static asio::execution_context::id id;
    explicit FileReadPool(asio::execution_context& context) : LazyPool(context, 2) {}
};
asio::execution_context::id FileReadPool::id;

template <class Pool>
LazyPool& pool_of(const asio::any_io_executor& executor) {
    return asio::use_service<Pool>(asio::query(executor, asio::execution::context));
}

// Resumes the waiting caller with `failure` (none: the job's work returned), on the caller's own
// executor, where a cancellation is delivered too.
template <class Executor, class Resume>
void hand_back(const Executor& back, const std::shared_ptr<Resume>& waiting, asio::cancellation_slot slot,
               bool watched, std::exception_ptr failure) noexcept {
    try {
        asio::post(back, [waiting, slot, watched, failure]() mutable {
            if (watched) slot.clear();
            std::move(*waiting)(failure);
        });
    } catch (...) {
        // No memory left to hand the outcome back: that call stays unanswered, the program serves on.
    }
}

// Runs `*job` on `pool` and resumes the caller on its own executor; the caller keeps `*job` until then.
// With `cancelled`, a cancellation of the caller meanwhile sets that flag (the caller still waits for
// `*job` to return). When the pool has no thread and none can be started, or the job cannot be queued,
// the caller is resumed with that failure and `*job` never runs: nothing thrown here may leave the
// loop's handler. Not a coroutine, and its callers pass it no temporary in their co_await: g++ 12
// destroys such temporaries in a coroutine at the wrong time.
asio::awaitable<void> run_on(LazyPool& pool, std::function<void()>* job, std::shared_ptr<std::atomic<bool>> cancelled) {
    return asio::async_initiate<decltype(tw::use_awaitable), void(std::exception_ptr)>(
        [&pool, cancelled](auto resume, std::function<void()>* work) {
            auto slot = asio::get_associated_cancellation_slot(resume);
            const bool watched = cancelled && slot.is_connected();
            // The caller's executor counts the work as outstanding meanwhile, so its loop keeps running.
            auto back = asio::prefer(asio::get_associated_executor(resume), asio::execution::outstanding_work.tracked);
            // Held apart from the job, so that a job that cannot be queued can still resume the caller.
            std::shared_ptr<decltype(resume)> waiting;
            try {
                waiting = std::make_shared<decltype(resume)>(std::move(resume));
                if (watched) slot.assign([cancelled](asio::cancellation_type) { cancelled->store(true); });
            } catch (...) {
                return;  // no memory even to wait: the caller is resumed with an error as `resume` goes
            }
            auto taker = pool.executor();
            if (!taker) {
                hand_back(back, waiting, slot, watched, std::make_exception_ptr(std::runtime_error(taker.error())));
                return;
            }
            // Counted from here, not from when a thread takes it: a job waiting for a thread is work too.
            pool.job_started();
            try {
                asio::post(*taker, [&pool, work, waiting, back, slot, watched] {
                    std::exception_ptr failure;
                    try {
                        (*work)();
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    pool.job_ended();
                    hand_back(back, waiting, slot, watched, failure);
                });
            } catch (...) {
                pool.job_ended();
                hand_back(back, waiting, slot, watched, std::current_exception());
            }
        },
        tw::use_awaitable, job);
}

}  // namespace

asio::awaitable<void> off_loop(std::function<void()> work) {
    auto executor = co_await asio::this_coro::executor;
    auto done = run_on(pool_of<WorkPool>(executor), &work, nullptr);
    co_await std::move(done);
}

void give_back_memory_soon(const asio::any_io_executor& executor) {
    try {
        auto& pool = pool_of<WorkPool>(executor);
        pool.job_started();
        pool.job_ended();
    } catch (...) {
        // No pool (no memory to build it): no trim this time.
    }
}

asio::awaitable<void> off_loop_file_read(std::function<void(const std::atomic<bool>& cancelled)> read) {
    auto executor = co_await asio::this_coro::executor;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> job = [&read, &cancelled] { read(*cancelled); };
    auto done = run_on(pool_of<FileReadPool>(executor), &job, cancelled);
    co_await std::move(done);
}

}  // namespace tw::client
