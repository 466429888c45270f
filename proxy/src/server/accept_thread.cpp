#include "server/accept_thread.hpp"

#include <thread>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>

#include "tw/runtime.hpp"

namespace tw::proxy::http {
namespace asio = boost::asio;

namespace {

// A service of the runtime, so that the runtime's end stops and joins the thread before any other of
// its services goes: nothing is handed to the runtime after that.
class AcceptThread : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit AcceptThread(asio::execution_context& runtime) : asio::execution_context::service(runtime) {
        try {
            thread_ = std::thread([this] { tw::run_io_thread(*accepting_); });
        } catch (...) {
            // No thread: connections are accepted on the runtime.
        }
    }

    std::optional<asio::io_context::executor_type> executor() {
        if (!thread_.joinable()) return std::nullopt;
        return accepting_->get_executor();
    }

private:
    // Also drops what waits on the accepting thread (the accepting task, and with it whatever awaits it
    // on the runtime) while every service of the runtime is still there to take it.
    void shutdown() override {
        kept_.reset();
        accepting_->stop();
        if (thread_.joinable()) thread_.join();
        accepting_.reset();
    }

    std::optional<asio::io_context> accepting_{std::in_place, 1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> kept_{std::in_place,
                                                                                    accepting_->get_executor()};
    std::thread thread_;
};
asio::execution_context::id AcceptThread::id;

}  // namespace

std::optional<asio::io_context::executor_type> accepting_executor(const asio::any_io_executor& runtime) {
    try {
        return asio::use_service<AcceptThread>(asio::query(runtime, asio::execution::context)).executor();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace tw::proxy::http
