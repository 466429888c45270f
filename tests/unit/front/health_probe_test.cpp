// The version query that health requests share, on a clock the test moves and with queries the test ends.
#include "routes/health_probe.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tw/wake_signal.hpp"
#include "run_async.hpp"

namespace {

namespace asio = boost::asio;
using tw::WakeSignal;
using tw::proxy::routes::SharedProbe;

// Version queries that run until the test ends them, each with the answer it is given then.
class HeldQueries {
public:
    explicit HeldQueries(asio::io_context& runtime) : runtime_(runtime) {}

    asio::awaitable<bool> query() {
        auto& held = started_.emplace_back(std::make_unique<Held>(runtime_.get_executor()));
        Held& mine = *held;
        co_await mine.end.wait();
        co_return mine.answer;
    }
    void end(std::size_t number, bool answer) {  // numbered from 1, in starting order
        started_.at(number - 1)->answer = answer;
        started_.at(number - 1)->end.notify();
    }
    std::size_t started() const { return started_.size(); }

private:
    struct Held {
        explicit Held(const asio::any_io_executor& executor) : end(executor) {}
        WakeSignal end;
        bool answer = false;
    };
    asio::io_context& runtime_;
    std::vector<std::unique_ptr<Held>> started_;
};

}  // namespace

// A request joins the query in flight only when that query started less than a second before; a hung
// query keeps only its own requests, and an older query that ends leaves the newer one joinable.
TEST(SharedProbe, RequestsJoinOnlyAQueryStartedWithinTheWindow) {
    using namespace std::chrono_literals;
    asio::io_context runtime;
    HeldQueries tool(runtime);
    SharedProbe::Clock::time_point now{};
    SharedProbe probe([&tool] { return tool.query(); }, [&now] { return now; });

    enum class Action { request, end };
    struct Step {
        const char* name;
        std::chrono::milliseconds at;  // on the probe's clock
        Action action;
        std::size_t query;  // request: the query expected to answer it; end: the query that ends
        bool answer = false;
    } steps[] = {
        {"the first request starts query 1", 0ms, Action::request, 1},
        {"a request half a second later joins it", 500ms, Action::request, 1},
        {"a request just inside the window joins it", 999ms, Action::request, 1},
        {"a second after its start, query 1 still runs: query 2 starts", 1000ms, Action::request, 2},
        {"the next request joins query 2, not a third", 1500ms, Action::request, 2},
        {"query 2 answers up", 1500ms, Action::end, 2, true},
        {"query 2 ended: a new request starts query 3 (query 1 still hangs)", 1600ms, Action::request, 3},
        {"the hung query 1 ends down", 1700ms, Action::end, 1, false},
        {"query 1's end leaves query 3 joinable", 1800ms, Action::request, 3},
        {"query 3 answers up", 1800ms, Action::end, 3, true},
        {"no query runs: the next request starts query 4", 1800ms, Action::request, 4},
        {"query 4 answers down", 5000ms, Action::end, 4, false},
    };

    struct Request {
        std::size_t query;
        std::optional<bool> answer;
    };
    std::vector<std::unique_ptr<Request>> requests;
    std::vector<std::optional<bool>> answers_of(std::size(steps) + 1);  // by query number, once it ended
    auto ask = [&probe](Request* request) -> asio::awaitable<void> { request->answer = co_await probe.tool_up(); };

    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        now = SharedProbe::Clock::time_point{} + step.at;
        if (step.action == Action::request) {
            auto& request = requests.emplace_back(std::make_unique<Request>(Request{step.query, std::nullopt}));
            asio::co_spawn(runtime, ask(request.get()), tw::test::rethrow_if_failed);
        } else {
            tool.end(step.query, step.answer);
            answers_of[step.query] = step.answer;
        }
        runtime.restart();
        runtime.poll();
        std::size_t newest = 0;
        for (const auto& request : requests) newest = std::max(newest, request->query);
        EXPECT_EQ(tool.started(), newest) << "queries started";
        for (std::size_t i = 0; i < requests.size(); ++i)
            EXPECT_EQ(requests[i]->answer, answers_of[requests[i]->query]) << "request " << i + 1;
    }
}
