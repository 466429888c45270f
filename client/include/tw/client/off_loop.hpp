// Work that would hold a thread of the loop for long: decoding and rendering a large reply, encoding a
// large screenshot, reading a file to upload. It runs on small pools of threads of their own, so it
// delays no transfer and no other call; the calling coroutine waits without holding a thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tw::client {

// Replies, screenshots and answers from this size up are handled off the loop. Below it the work takes
// about a millisecond at most; handing it to the pool and back costs a call about 0.05 ms.
inline constexpr std::size_t off_loop_bytes = 16 * 1024;

// Runs `work` on the pool kept beside the io_context of the calling coroutine (started on first use,
// half as many threads as the loop has, at least one), then resumes the caller on its own executor.
// An exception thrown by `work` is thrown again in the caller. The caller stays suspended until `work`
// has returned, so `work` may refer to the caller's locals. When no thread of the pool runs and none can
// be started (no memory for its stack), `work` does not run: the caller gets a std::runtime_error that
// says so, and a later call tries to start the pool again.
boost::asio::awaitable<void> off_loop(std::function<void()> work);

// off_loop for work that gives a value: the caller gets that value.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> off_loop_value(Work work) {
    std::optional<std::invoke_result_t<Work&>> value;
    co_await off_loop([&] { value.emplace(work()); });
    co_return std::move(*value);
}

// Memory that large work has freed goes back to the system once the pool of off_loop has had nothing
// to do for a second: the pool's own jobs count by themselves; whoever drops a large block elsewhere
// (the writer, a long answer line it has written) calls this, and the second counts from then.
void give_back_memory_soon(const boost::asio::any_io_executor& executor);

// Reads a local file: on a pool of its own (two threads), so a read that waits on a slow disk holds
// no thread that decodes or renders replies. `read` is given a flag that turns true once the calling
// coroutine is cancelled: it stops at its next piece then. The caller waits until `read` has returned,
// so `read` may refer to the caller's locals.
boost::asio::awaitable<void> off_loop_file_read(std::function<void(const std::atomic<bool>& cancelled)> read);

// off_loop_file_read for a read that gives a value: the caller gets that value.
template <class Read>
boost::asio::awaitable<std::invoke_result_t<Read&, const std::atomic<bool>&>> off_loop_file_read_value(Read read) {
    std::optional<std::invoke_result_t<Read&, const std::atomic<bool>&>> value;
    co_await off_loop_file_read([&](const std::atomic<bool>& cancelled) { value.emplace(read(cancelled)); });
    co_return std::move(*value);
}

}  // namespace tw::client
