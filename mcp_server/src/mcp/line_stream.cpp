#include "mcp/line_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/log.hpp"

namespace mcp {
namespace asio = boost::asio;

namespace {

constexpr std::size_t read_chunk = 64 * 1024;
constexpr std::string_view log_target = "mcp::service";
constexpr char line_feed[] = "\n";

// Takes the descriptor into the reactor when the reactor can wait for it.
bool attach(asio::posix::stream_descriptor& stream, int fd) {
    boost::system::error_code error;
    stream.assign(fd, error);
    return !error;
}

// Leaves the descriptor open and blocking, as it was handed over.
void detach(asio::posix::stream_descriptor& stream, int fd) {
    stream.release();
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void strip_carriage_return(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

std::size_t length_of(const OutLine& line) { return line.head.size() + line.body.size() + line.tail.size() + 1; }

// One write of the line from byte `skip` on: what the descriptor took, or -1 with errno set.
ssize_t write_from(int fd, const OutLine& line, std::size_t skip) {
    std::array<iovec, 4> parts;
    int count = 0;
    for (std::string_view part : {std::string_view(line.head), std::string_view(line.body), line.tail,
                                  std::string_view(line_feed, 1)}) {
        if (skip >= part.size()) {
            skip -= part.size();
            continue;
        }
        parts[static_cast<std::size_t>(count++)] = iovec{const_cast<char*>(part.data() + skip), part.size() - skip};
        skip = 0;
    }
    for (;;) {
        ssize_t written = ::writev(fd, parts.data(), count);
        if (written < 0 && errno == EINTR) continue;
        return written;
    }
}

void log_send_error(const OutLine& line) {
    tw::log::warn(log_target, "Error sending response", {{"id", line.id.empty() ? "null" : line.id}});
}

}  // namespace

// ---- LineReader ----

LineReader::LineReader(const asio::any_io_executor& executor, int fd)
    : fd_(fd), stream_(executor), waitable_(attach(stream_, fd)) {}

LineReader::~LineReader() {
    if (waitable_) detach(stream_, fd_);
}

asio::awaitable<std::optional<std::string>> LineReader::next() {
    for (;;) {
        if (auto feed = buffer_.find('\n', scanned_); feed != std::string::npos) {
            std::string line = buffer_.substr(start_, feed - start_);
            start_ = scanned_ = feed + 1;
            strip_carriage_return(line);
            co_return line;
        }
        scanned_ = buffer_.size();
        if (ended_) {
            if (start_ == buffer_.size()) co_return std::nullopt;
            std::string line = buffer_.substr(start_);
            start_ = scanned_ = buffer_.size();
            strip_carriage_return(line);
            co_return line;
        }
        // Keep only the unfinished line and read more after it.
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
        const std::size_t held = buffer_.size();
        buffer_.resize(held + read_chunk);
        const std::size_t got = co_await read_some(buffer_.data() + held, read_chunk);
        buffer_.resize(held + got);
        if (got == 0) ended_ = true;
    }
}

asio::awaitable<std::size_t> LineReader::read_some(char* into, std::size_t room) {
    if (waitable_) {
        auto [error, got] = co_await stream_.async_read_some(asio::buffer(into, room), asio::as_tuple(asio::use_awaitable));
        co_return error ? 0 : got;
    }
    for (;;) {
        ssize_t got = ::read(fd_, into, room);
        if (got < 0 && errno == EINTR) continue;
        co_return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
}

// ---- LineWriter ----

LineWriter::LineWriter(const asio::any_io_executor& executor, int fd, AfterLongLine after_long_line)
    : fd_(fd), after_long_line_(std::move(after_long_line)), stream_(executor), waitable_(attach(stream_, fd)), queued_(executor, 1), done_(executor, 1) {
    // Written with plain calls that take what the descriptor takes now; the task waits in between.
    boost::system::error_code ignored;
    if (waitable_) stream_.non_blocking(true, ignored);
}

LineWriter::~LineWriter() {
    if (waitable_) detach(stream_, fd_);
}

void LineWriter::start() {
    asio::co_spawn(stream_.get_executor(), run(), [this](std::exception_ptr) { done_.try_send(boost::system::error_code{}); });
}

void LineWriter::send(OutLine line) {
    {
        std::lock_guard lock(queue_mutex_);
        if (closed_) return;
        queue_.push_back(std::move(line));
    }
    queued_.try_send(boost::system::error_code{});
}

asio::awaitable<bool> LineWriter::finish(std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard lock(queue_mutex_);
        closed_ = true;
    }
    queued_.try_send(boost::system::error_code{});
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto first = co_await (done_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return first.index() == 0;
}

bool LineWriter::write_rest_here(std::chrono::milliseconds stall) {
    {
        std::lock_guard lock(write_mutex_);
        taken_over_ = true;
    }
    {
        std::lock_guard lock(queue_mutex_);
        closed_ = true;
    }
    auto last_taken = std::chrono::steady_clock::now();
    for (;;) {
        switch (write_some(false)) {
        case Step::line_done:
        case Step::part_written:
            last_taken = std::chrono::steady_clock::now();
            break;
        case Step::would_block: {
            // The reader has stalled only when a wait for room ends without any past the stall: time in
            // which this thread did not run counts only if the descriptor stayed full all through it.
            using std::chrono::milliseconds;
            const auto left = std::chrono::ceil<milliseconds>(last_taken + stall - std::chrono::steady_clock::now());
            pollfd writable{fd_, POLLOUT, 0};
            const int ready = ::poll(&writable, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
            if (ready == 0 && std::chrono::steady_clock::now() >= last_taken + stall) return false;
            break;
        }
        case Step::idle:
        case Step::all_done:
        case Step::taken_over:
            return true;
        }
    }
}

LineWriter::Step LineWriter::write_some(bool from_loop) {
    std::lock_guard writing(write_mutex_);
    if (from_loop && taken_over_) return Step::taken_over;
    const OutLine* line = nullptr;
    {
        std::lock_guard lock(queue_mutex_);
        if (queue_.empty()) return closed_ ? Step::all_done : Step::idle;
        line = &queue_.front();  // stays in place: others only add at the back
    }
    const ssize_t written = write_from(fd_, *line, front_written_);
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::would_block;
    if (written >= 0) front_written_ += static_cast<std::size_t>(written);
    const bool line_over = written < 0 || front_written_ == length_of(*line);
    if (!line_over) return Step::part_written;
    if (written < 0) log_send_error(*line);
    front_written_ = 0;
    const bool long_line = after_long_line_.run && length_of(*line) >= after_long_line_.bytes;
    {
        std::lock_guard lock(queue_mutex_);
        queue_.pop_front();
    }
    if (long_line && from_loop) after_long_line_.run();
    return Step::line_done;
}

asio::awaitable<void> LineWriter::run() {
    for (;;) {
        switch (write_some(true)) {
        case Step::line_done:
        case Step::part_written:
            break;
        case Step::would_block: {
            auto [error] = co_await stream_.async_wait(asio::posix::stream_descriptor::wait_write,
                                                       asio::as_tuple(asio::use_awaitable));
            if (error) co_return;  // what is left waits for write_rest_here
            break;
        }
        case Step::idle: {
            auto [error] = co_await queued_.async_receive(asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            break;
        }
        case Step::all_done:
        case Step::taken_over:
            co_return;
        }
    }
}

}  // namespace mcp
