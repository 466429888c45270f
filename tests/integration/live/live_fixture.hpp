// An in-process proxy for the live-view tests: a real lease table, capturer registry, route table
// and HTTP front on a loopback port, with a small `npx` stand-in whose screenshot behaviour each
// test picks (a PNG, a late PNG, no file, a failure, a hang with a grandchild process, or a FIFO or a
// folder left where a live capture's PNG should be).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lease/manager.hpp"
#include "live/capturer.hpp"
#include "server/loops.hpp"
#include "state.hpp"

namespace tw::live_test {

// The bytes the stand-in writes as its screenshot; in its "big" mode, 64 KiB more.
std::string fake_png();
std::string big_fake_png();

// What the stand-in logged: one entry per run.
struct ToolRun {
    std::vector<std::string> argv;
    int pid = 0;
    int grandchild_pid = 0;   // the hang mode's extra process
    bool finished = false;    // it ran to its own end (not killed, not failed)
};

class LiveFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the runtime, the registry (with the given pace) and, when asked, the HTTP front. The
    // lease table runs on `clock_`, which the test moves by hand.
    void start(proxy::live::CaptureTiming timing, bool serve_http = false);

    // Runs a coroutine on a strand of the runtime and waits for its result. A strand, as the proxy's own
    // tasks have: the branches of `a || b` complete on its threads, and one branch's cancelling the other
    // must not race with that other's completion.
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
        };
        return std::move(*boost::asio::co_spawn(boost::asio::make_strand(io_), wrapped(std::move(work)), boost::asio::use_future).get());
    }
    void run(boost::asio::awaitable<void> work) {
        boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(work), boost::asio::use_future).get();
    }

    proxy::lease::Lease allocate(const std::string& agent_id = "agent-1");
    // png | big | nofile | fail | hang | held (a PNG once let_held_captures_go was called) | fifo | folder
    // (what a live capture finds at its path; every other screenshot gets its PNG)
    void set_mode(const std::string& mode);
    void let_held_captures_go();
    std::vector<ToolRun> tool_runs() const;
    // Polls until the condition holds or the time is up.
    static bool eventually(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
    static bool process_alive(int pid);
    std::vector<std::filesystem::path> live_files() const;   // live-*.png left in the temp dir

    int port() const { return port_; }
    const std::string token = "live-test-token-0123456789";

    boost::asio::io_context io_;
    std::shared_ptr<proxy::lease::ManualClock> clock_ = std::make_shared<proxy::lease::ManualClock>();
    std::shared_ptr<proxy::lease::LeaseManager> leases_;
    std::shared_ptr<proxy::live::LiveCapturer> live_;
    proxy::AppState state_;

private:
    std::filesystem::path work_dir_;
    std::string saved_path_;
    std::string saved_tmpdir_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::unique_ptr<proxy::http::Loops> loops_;   // the front's other loops (io_ is the first)
    int port_ = 0;
};

}  // namespace tw::live_test
