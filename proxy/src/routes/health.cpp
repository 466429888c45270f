#include "routes/health.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "daemon/client.hpp"
#include "live/broadcast.hpp"

namespace tw::proxy::routes {
namespace {

// What one version query gives the requests that share it: whether the tool runs, or the exception
// the query ended with (each of them then ends as a handler that threw).
using ProbeOutcome = std::variant<bool, std::exception_ptr>;
using ProbeChannel = live::Broadcast<ProbeOutcome>;

// One version query at a time for all health requests: a request that comes while one runs waits for
// its answer; one that comes after it ended starts the next. A finished answer is never reused.
// The query runs as a task of its own, so a request that stops waiting (its client went away) leaves
// it running for the others; waiting costs a coroutine frame, never a thread.
class SharedProbe {
public:
    boost::asio::awaitable<bool> tool_up() {
        auto answer = join_or_start(co_await boost::asio::this_coro::executor);
        auto received = co_await answer.recv();
        const auto* outcome = std::get_if<ProbeOutcome>(&received);
        if (!outcome) co_return false;  // not reached: the query always sends before it lets go
        if (const auto* failure = std::get_if<std::exception_ptr>(outcome)) std::rethrow_exception(*failure);
        co_return std::get<bool>(*outcome);
    }

private:
    // A receiver of the query in flight's answer, starting the query when none runs.
    ProbeChannel::Receiver join_or_start(const boost::asio::any_io_executor& executor) {
        std::optional<ProbeChannel::Sender> starter;
        std::optional<ProbeChannel::Receiver> answer;
        {
            std::lock_guard lock(mutex_);
            if (in_flight_) {
                answer.emplace(in_flight_->subscribe());
            } else {
                auto [sender, receiver] = ProbeChannel::channel(1);
                in_flight_.emplace(sender);
                starter.emplace(std::move(sender));
                answer.emplace(std::move(receiver));
            }
        }
        // Started outside the lock: a query that fails at once ends before co_spawn returns.
        if (starter) boost::asio::co_spawn(executor, run(std::move(*starter)), boost::asio::detached);
        return std::move(*answer);
    }

    boost::asio::awaitable<void> run(ProbeChannel::Sender sender) {
        ProbeOutcome outcome;
        try {
            outcome = co_await daemon::probe_tool_version();
        } catch (...) {
            outcome = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            in_flight_.reset();  // from here on a request starts a new query
        }
        sender.send(std::move(outcome));
    }

    std::mutex mutex_;
    std::optional<ProbeChannel::Sender> in_flight_;
};

SharedProbe& shared_probe() {
    static SharedProbe probe;
    return probe;
}

}  // namespace

boost::asio::awaitable<http::HandlerResult> health_handler(AppState state, http::Request&) {
    bool tool_up = false;
    if (co_await read_daemon_state(state)) tool_up = co_await shared_probe().tool_up();
    nlohmann::json reply;
    reply["daemon"] = tool_up ? "up" : "down";
    reply["ok"] = tool_up;
    reply["proxy"] = "up";
    co_return json_reply(reply);
}

}  // namespace tw::proxy::routes
