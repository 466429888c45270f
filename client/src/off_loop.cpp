// The pool for work off the loop: an Asio service of the io_context, so it lives as long as the
// io_context and is stopped and joined when the io_context goes.
#include "tw/client/off_loop.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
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

class OffLoopPool : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit OffLoopPool(asio::execution_context& context) : asio::execution_context::service(context) {}

    asio::thread_pool::executor_type executor() {
        std::call_once(started_, [this] { pool_.emplace(std::max(1u, tw::runtime_thread_count() / 2)); });
        return pool_->get_executor();
    }

private:
    // The io_context ends: work under way is finished, work not yet started is dropped with the
    // coroutines waiting for it, while the io_context can still take what they leave behind.
    void shutdown() override { pool_.reset(); }

    std::once_flag started_;
    std::optional<asio::thread_pool> pool_;
};

asio::execution_context::id OffLoopPool::id;

}  // namespace

asio::awaitable<void> off_loop(std::function<void()> work) {
    auto executor = co_await asio::this_coro::executor;
    auto pool = asio::use_service<OffLoopPool>(asio::query(executor, asio::execution::context)).executor();
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [pool](auto resume, std::function<void()>* job) {
            // The caller's executor counts the work as outstanding meanwhile, so its loop keeps running.
            auto back = asio::prefer(asio::get_associated_executor(resume), asio::execution::outstanding_work.tracked);
            asio::post(pool, [job, resume = std::move(resume), back]() mutable {
                std::exception_ptr failure;
                try {
                    (*job)();
                } catch (...) {
                    failure = std::current_exception();
                }
                asio::post(back, [resume = std::move(resume), failure]() mutable { std::move(resume)(failure); });
            });
        },
        asio::use_awaitable, &work);
}

}  // namespace tw::client
