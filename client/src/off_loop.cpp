// The pools for work off the loop: Asio services of the io_context, so they live as long as the
// io_context and are stopped and joined when the io_context goes.
#include "tw/client/off_loop.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/runtime.hpp"

namespace tw::client {
namespace asio = boost::asio;

namespace {

// A pool of threads started on first use.
class LazyPool : public asio::execution_context::service {
public:
    LazyPool(asio::execution_context& context, unsigned threads)
        : asio::execution_context::service(context), threads_(threads) {}

    asio::thread_pool::executor_type executor() {
        std::call_once(started_, [this] { pool_.emplace(threads_); });
        return pool_->get_executor();
    }

    // A job posted to the pool starts and ends with these.
    virtual void job_started() {}
    virtual void job_ended() {}

protected:
    // The io_context ends: work under way is finished, work not yet started is dropped with the
    // coroutines waiting for it, while the io_context can still take what they leave behind.
    void shutdown() override { pool_.reset(); }

private:
    unsigned threads_;
    std::once_flag started_;
    std::optional<asio::thread_pool> pool_;
};

// Large work leaves its freed blocks in the allocator's arena of each thread that built or dropped
// a large tree or text, and glibc gives such memory back only from the top of an arena: after a few
// bursts of large replies an idle process would hold gigabytes it does not use. Once the pool has
// had no work for `quiet` after its last job, all of that goes back to the system (malloc_trim). The
// wait for the quiet is itself a job of the pool: it ends as soon as another job starts, and it keeps
// no timer on the loop.
class QuietTrim {
public:
    static constexpr auto quiet = std::chrono::seconds(1);

    void job_started() {
        std::lock_guard lock(mutex_);
        ++busy_;
        ++started_;
        changed_.notify_all();
    }

    // True when that was the last job in flight: the pool should then run wait_and_trim.
    bool job_ended() {
        std::lock_guard lock(mutex_);
        return --busy_ == 0 && !stopping_;
    }

    void wait_and_trim() {
        std::unique_lock lock(mutex_);
        const std::uint64_t seen = started_;
        if (changed_.wait_for(lock, quiet, [&] { return started_ != seen || stopping_; })) return;
        lock.unlock();
        ::malloc_trim(0);
    }

    // Ends a wait at once (the pool is being stopped).
    void stop() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned busy_ = 0;
    std::uint64_t started_ = 0;
    bool stopping_ = false;
};

// Decoding, rendering and encoding: half as many threads as the loop has, at least one.
class WorkPool : public LazyPool {
public:
    static asio::execution_context::id id;
    explicit WorkPool(asio::execution_context& context)
        : LazyPool(context, std::max(1u, tw::runtime_thread_count() / 2)) {}

    void job_started() override { trim_.job_started(); }
    void job_ended() override {
        if (trim_.job_ended()) asio::post(executor(), [this] { trim_.wait_and_trim(); });
    }

private:
    void shutdown() override {
        trim_.stop();
        LazyPool::shutdown();
    }

    QuietTrim trim_;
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

// Runs `*job` on `pool` and resumes the caller on its own executor; the caller keeps `*job` until then.
// With `cancelled`, a cancellation of the caller meanwhile sets that flag (the caller still waits for
// `*job` to return). Not a coroutine, and its callers pass it no temporary in their co_await: g++ 12
// destroys such temporaries in a coroutine at the wrong time.
asio::awaitable<void> run_on(LazyPool& pool, std::function<void()>* job, std::shared_ptr<std::atomic<bool>> cancelled) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [&pool, cancelled](auto resume, std::function<void()>* work) {
            auto slot = asio::get_associated_cancellation_slot(resume);
            const bool watched = cancelled && slot.is_connected();
            if (watched) slot.assign([cancelled](asio::cancellation_type) { cancelled->store(true); });
            // The caller's executor counts the work as outstanding meanwhile, so its loop keeps running.
            auto back = asio::prefer(asio::get_associated_executor(resume), asio::execution::outstanding_work.tracked);
            // Counted from here, not from when a thread takes it: a job waiting for a thread is work too.
            pool.job_started();
            asio::post(pool.executor(), [&pool, work, resume = std::move(resume), back, slot, watched]() mutable {
                std::exception_ptr failure;
                try {
                    (*work)();
                } catch (...) {
                    failure = std::current_exception();
                }
                pool.job_ended();
                asio::post(back, [resume = std::move(resume), failure, slot, watched]() mutable {
                    // On the caller's executor, where a cancellation is delivered too.
                    if (watched) slot.clear();
                    std::move(resume)(failure);
                });
            });
        },
        asio::use_awaitable, job);
}

}  // namespace

asio::awaitable<void> off_loop(std::function<void()> work) {
    auto executor = co_await asio::this_coro::executor;
    auto done = run_on(pool_of<WorkPool>(executor), &work, nullptr);
    co_await std::move(done);
}

void give_back_memory_soon(const asio::any_io_executor& executor) {
    auto& pool = pool_of<WorkPool>(executor);
    pool.job_started();
    pool.job_ended();
}

asio::awaitable<void> off_loop_file_read(std::function<void(const std::atomic<bool>& cancelled)> read) {
    auto executor = co_await asio::this_coro::executor;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> job = [&read, &cancelled] { read(*cancelled); };
    auto done = run_on(pool_of<FileReadPool>(executor), &job, cancelled);
    co_await std::move(done);
}

}  // namespace tw::client
