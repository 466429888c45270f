// The tool calls in flight, by their request id's JSON text (so 1 and "1" differ): how a call is
// cancelled, whether its answer is still wanted, and when the last one has finished.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace mcp {

class CallTable {
public:
    // One call: a task on an executor of its own (a strand), cancelled through its signal.
    struct Call {
        explicit Call(boost::asio::any_io_executor on) : executor(std::move(on)) {}
        boost::asio::any_io_executor executor;
        boost::asio::cancellation_signal signal;  // touched only on `executor`
        bool done = false;                         // touched only on `executor`
        bool cancelled = false;                    // under the table's mutex
    };

    explicit CallTable(const boost::asio::any_io_executor& executor);

    // Registers a call about to start on `executor`. A client that reuses an id in flight can cancel
    // only the newer call.
    std::shared_ptr<Call> begin(const std::string& key, boost::asio::any_io_executor executor);

    // Ends the call, on its executor: `answer` runs unless the call was cancelled, before the call
    // stops counting as in flight (so an answer is never left behind by wait_idle).
    void finish(const std::string& key, const std::shared_ptr<Call>& call, const std::function<void()>& answer);

    // Whether the call's answer is still wanted (it was not cancelled so far).
    bool wanted(const Call& call);

    // Cancels the call in flight with that key, if any: its answer is dropped, and its task is
    // cancelled on its own executor unless it has finished by then.
    void cancel(const std::string& key);

    // Waits until no call is in flight, at most `limit`; true when none is left.
    boost::asio::awaitable<bool> wait_idle(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Call>> calls_;
    std::size_t in_flight_ = 0;
    bool idle_wanted_ = false;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> idle_;
};

}  // namespace mcp
