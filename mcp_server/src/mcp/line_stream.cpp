#include "mcp/line_stream.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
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

// Writes every byte of the buffers with plain calls.
bool write_blocking(int fd, std::array<iovec, 4> parts) {
    std::size_t first = 0;
    while (first < parts.size()) {
        ssize_t written = ::writev(fd, &parts[first], static_cast<int>(parts.size() - first));
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(written);
        while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
        if (first < parts.size()) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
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

LineWriter::LineWriter(const asio::any_io_executor& executor, int fd)
    : fd_(fd),
      stream_(executor),
      waitable_(attach(stream_, fd)),
      lines_(executor, std::numeric_limits<std::size_t>::max()),
      done_(executor, 1) {}

LineWriter::~LineWriter() {
    if (waitable_) detach(stream_, fd_);
}

void LineWriter::start() {
    asio::co_spawn(stream_.get_executor(), run(), [this](std::exception_ptr) { done_.try_send(boost::system::error_code{}); });
}

void LineWriter::send(OutLine line) { lines_.try_send(boost::system::error_code{}, std::move(line)); }

asio::awaitable<bool> LineWriter::finish(std::chrono::steady_clock::time_point deadline) {
    OutLine end;
    end.last = true;
    send(std::move(end));
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto first = co_await (done_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return first.index() == 0;
}

asio::awaitable<void> LineWriter::run() {
    for (;;) {
        auto [error, line] = co_await lines_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (error || line.last) co_return;
        if (!co_await write_whole(line)) {
            tw::log::warn(log_target, "Error sending response", {{"id", line.id.empty() ? "null" : line.id}});
        }
    }
}

asio::awaitable<bool> LineWriter::write_whole(const OutLine& line) {
    if (waitable_) {
        const std::array<asio::const_buffer, 4> parts{asio::buffer(line.head), asio::buffer(line.body),
                                                      asio::buffer(line.tail), asio::buffer(line_feed, 1)};
        auto [error, written] = co_await asio::async_write(stream_, parts, asio::as_tuple(asio::use_awaitable));
        co_return !error;
    }
    auto part = [](std::string_view text) { return iovec{const_cast<char*>(text.data()), text.size()}; };
    co_return write_blocking(fd_, {part(line.head), part(line.body), part(line.tail), part({line_feed, 1})});
}

}  // namespace mcp
