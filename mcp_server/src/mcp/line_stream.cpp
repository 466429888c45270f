#include "mcp/line_stream.hpp"
#include "mcp/server_testing.hpp"
#include "tw/use_awaitable.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <new>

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
// How long the writer pauses before it waits again after a wait failed for want of memory.
constexpr std::chrono::milliseconds retry_interval{10};

// Takes the descriptor into the reactor when the reactor can wait for it.
bool attach(asio::posix::stream_descriptor& stream, int fd) {
    boost::system::error_code error;
    stream.assign(fd, error);
    return !error;
}

bool is_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK);
}

// Gives the descriptor back the mode it was handed over in (the reactor makes it non-blocking).
void restore_mode(int fd, bool non_blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return;
    const int wanted = non_blocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (wanted != flags) ::fcntl(fd, F_SETFL, wanted);
}

// Leaves the descriptor open, in the mode it was handed over in.
void detach(asio::posix::stream_descriptor& stream, int fd, bool non_blocking) {
    stream.release();
    restore_mode(fd, non_blocking);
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

// The ioctl that tells how many of the bytes written to `fd` its reader has not taken yet: a socket's
// send queue, a terminal's output queue, what a pipe holds (Linux tells that on either end); 0 for a
// descriptor that cannot tell.
unsigned long unread_query_for(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return 0;
    if (S_ISSOCK(status.st_mode)) return SIOCOUTQ;
    if (S_ISFIFO(status.st_mode)) return FIONREAD;
    if (::isatty(fd)) return TIOCOUTQ;
    return 0;
}

std::optional<int> unread_bytes(int fd, unsigned long query) {
    int bytes = 0;
    if (query == 0 || ::ioctl(fd, query, &bytes) != 0) return std::nullopt;
    return bytes;
}

// Tells a reader that takes bytes, however few at a time, from one that has stalled. The room the
// descriptor reports is no measure: a socket reports room only once a large part of its buffer is
// free, a pipe only once a whole page is. What the reader took is: a write that went through, or
// fewer bytes waiting for the reader than at the last look. (A socket's send queue falls only once the
// reader has taken the whole of a piece that the system queued at once, up to about 36 KB.)
class ReaderWatch {
public:
    using Clock = std::chrono::steady_clock;

    ReaderWatch(int fd, std::chrono::milliseconds stall)
        : fd_(fd), unread_query_(unread_query_for(fd)), stall_(stall),
          look_every_(std::max(stall / 10, std::chrono::milliseconds(1))), last_taken_(Clock::now()) {}

    void wrote() {
        last_taken_ = Clock::now();
        unread_.reset();
    }

    // After a write that found no room: true once the reader has taken nothing for the stall. Time in
    // which this thread did not run counts as such only when the look after it finds nothing taken.
    bool stalled() {
        const auto now = Clock::now();
        const std::optional<int> unread = unread_bytes(fd_, unread_query_);
        if (unread && unread_ && *unread < *unread_) last_taken_ = now;
        unread_ = unread;
        return now >= last_taken_ + stall_;
    }

    // Until the descriptor has room, at most until the next look.
    void wait() const {
        using std::chrono::milliseconds;
        const auto left = std::chrono::ceil<milliseconds>(last_taken_ + stall_ - Clock::now());
        const milliseconds wait = std::clamp(left, milliseconds(0), look_every_);
        pollfd writable{fd_, POLLOUT, 0};
        ::poll(&writable, 1, static_cast<int>(wait.count()));
    }

private:
    int fd_;
    unsigned long unread_query_;
    std::chrono::milliseconds stall_;
    std::chrono::milliseconds look_every_;
    Clock::time_point last_taken_;
    std::optional<int> unread_;  // at the last look since the last write
};

}  // namespace

// ---- LineReader ----

LineReader::LineReader(const asio::any_io_executor& executor, int fd)
    : fd_(fd), came_non_blocking_(is_non_blocking(fd)), stream_(executor), waitable_(attach(stream_, fd)) {
    // Read with plain calls that take what is there now; the task waits for more in between.
    boost::system::error_code ignored;
    if (waitable_) stream_.non_blocking(true, ignored);
}

LineReader::~LineReader() {
    if (waitable_) detach(stream_, fd_, came_non_blocking_);
}

void LineReader::hand_back() { restore_mode(fd_, came_non_blocking_); }

asio::awaitable<std::optional<InLine>> LineReader::next() {
    for (;;) {
        bool held = true;
        if (auto feed = buffer_.find('\n', scanned_); feed != std::string::npos) {
            InLine line = take_line(feed);
            start_ = scanned_ = feed + 1;
            co_return line;
        }
        scanned_ = buffer_.size();
        if (ended_) {
            if (start_ == buffer_.size()) co_return std::nullopt;
            InLine line = take_line(buffer_.size());
            start_ = scanned_ = buffer_.size();
            co_return line;
        }
        // Keep only the unfinished line and read more after it.
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
        const std::size_t kept = buffer_.size();
        try {
            buffer_.resize(kept + read_chunk);
        } catch (const std::bad_alloc&) {
            held = false;
        }
        if (!held) {
            RequestIdReader reader;
            reader.read(buffer_);
            std::string().swap(buffer_);
            start_ = scanned_ = 0;
            co_await drop_rest_of_line(reader);
            co_return InLine{{}, true, reader.end()};
        }
        std::size_t got = 0;
        try {
            got = co_await read_some(buffer_.data() + kept, read_chunk);
        } catch (...) {
            buffer_.resize(kept);  // as it was, for the read taken again
            throw;
        }
        buffer_.resize(kept + got);
        if (got == 0) ended_ = true;
    }
}

InLine LineReader::take_line(std::size_t end) {
    InLine line;
    try {
        line.text = buffer_.substr(start_, end - start_);
        strip_carriage_return(line.text);
    } catch (const std::bad_alloc&) {
        line = InLine{{}, true, read_request_id(std::string_view(buffer_).substr(start_, end - start_))};
    }
    return line;
}

asio::awaitable<void> LineReader::drop_rest_of_line(RequestIdReader& reader) {
    for (;;) {
        const std::size_t got = co_await read_some(dropping_.data(), dropping_.size());
        if (got == 0) {
            ended_ = true;
            co_return;
        }
        const std::string_view read(dropping_.data(), got);
        const auto feed = read.find('\n');
        reader.read(read.substr(0, feed));
        if (feed != std::string_view::npos) {
            buffer_.assign(read.substr(feed + 1));
            co_return;
        }
    }
}

asio::awaitable<std::size_t> LineReader::read_some(char* into, std::size_t room) {
    if (waitable_) {
        // The bytes are taken only once they can be read at once: a wait whose completion is lost for
        // want of memory then loses no input, and it is made again (the caller retries on bad_alloc).
        for (;;) {
            boost::system::error_code error;
            const std::size_t got = stream_.read_some(asio::buffer(into, room), error);
            if (!error) co_return got;
            if (error != asio::error::would_block && error != asio::error::try_again) co_return 0;  // the end
            auto [waited] = co_await stream_.async_wait(asio::posix::stream_descriptor::wait_read, tw::use_tuple);
            if (waited == asio::error::no_memory) throw std::bad_alloc();
            if (waited) co_return 0;
        }
    }
    for (;;) {
        ssize_t got = ::read(fd_, into, room);
        if (got < 0 && errno == EINTR) continue;
        co_return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
}

// ---- LineWriter ----

namespace {
std::atomic<bool> queue_places_refused{false};  // test seam (mcp/server_testing.hpp)
}  // namespace

void testing::refuse_output_queue_places(bool on) { queue_places_refused.store(on, std::memory_order_relaxed); }

LineWriter::LineWriter(const asio::any_io_executor& executor, int fd, AfterLongLine after_long_line)
    : fd_(fd), came_non_blocking_(is_non_blocking(fd)), after_long_line_(std::move(after_long_line)), stream_(executor),
      waitable_(attach(stream_, fd)), queued_(executor), done_(executor, 1) {
    // Written with plain calls that take what the descriptor takes now; the task waits in between.
    boost::system::error_code ignored;
    if (waitable_) stream_.non_blocking(true, ignored);
    std::lock_guard lock(queue_mutex_);
    keep_spare_places_locked();
}

LineWriter::~LineWriter() {
    if (waitable_) detach(stream_, fd_, came_non_blocking_);
}

void LineWriter::hand_back() { restore_mode(fd_, came_non_blocking_); }

void LineWriter::start() {
    asio::co_spawn(stream_.get_executor(), run(), [this](std::exception_ptr) { done_.try_send(boost::system::error_code{}); });
}

void LineWriter::send(OutLine line) {
    {
        std::lock_guard lock(queue_mutex_);
        if (closed_) return;
        const bool places_refused = queue_places_refused.load(std::memory_order_relaxed);
        if (!spare_.empty()) {
            queue_.splice(queue_.end(), spare_, spare_.begin());
            queue_.back() = std::move(line);
        } else {
            try {
                if (places_refused) throw std::bad_alloc();
                queue_.push_back(std::move(line));
            } catch (const std::bad_alloc&) {  // no place for it, and none spare
                log_send_error(line);
                return;
            }
        }
        if (!places_refused) keep_spare_places_locked();
    }
    queued_.notify();
}

void LineWriter::keep_spare_places_locked() noexcept {
    try {
        while (spare_.size() < spare_places) spare_.emplace_back();
    } catch (const std::bad_alloc&) {  // made when memory allows again
    }
}

asio::awaitable<bool> LineWriter::finish(std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard lock(queue_mutex_);
        closed_ = true;
    }
    queued_.notify();
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto first = co_await (done_.async_receive(tw::use_tuple) ||
                           timer.async_wait(tw::use_tuple));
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
    ReaderWatch reader(fd_, stall);
    for (;;) {
        switch (write_some(false)) {
        case Step::line_done:
        case Step::part_written:
            reader.wrote();
            break;
        case Step::would_block:
            if (reader.stalled()) return false;
            reader.wait();
            break;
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
        queue_.front() = OutLine{};  // its text goes now; its place is kept spare, or goes too
        if (spare_.size() < spare_places) spare_.splice(spare_.end(), queue_, queue_.begin());
        else queue_.pop_front();
    }
    if (long_line && from_loop) after_long_line_.run();
    return Step::line_done;
}

asio::awaitable<void> LineWriter::run() {
    // After a failed wait, whether to go on: a wait that failed for want of memory is made again after a
    // pause; otherwise, or when not even the pause can be had, what is left waits for write_rest_here.
    auto go_on_after = [this](boost::system::error_code failed) -> asio::awaitable<bool> {
        if (failed != asio::error::no_memory) co_return false;
        asio::steady_timer interval(stream_.get_executor(), retry_interval);
        auto [error] = co_await interval.async_wait(tw::use_tuple);
        co_return !error;
    };
    for (;;) {
        switch (write_some(true)) {
        case Step::line_done:
        case Step::part_written:
            break;
        case Step::would_block: {
            auto [error] = co_await stream_.async_wait(asio::posix::stream_descriptor::wait_write,
                                                       tw::use_tuple);
            if (error && !co_await go_on_after(error)) co_return;  // what is left waits for write_rest_here
            break;
        }
        case Step::idle: {
            boost::system::error_code error;
            try {
                co_await queued_.wait();
            } catch (const boost::system::system_error& failure) {
                error = failure.code();
            }
            // A wait that could not be made lost no wake: the signal keeps it for the next.
            if (error && !co_await go_on_after(error)) co_return;
            break;
        }
        case Step::all_done:
        case Step::taken_over:
            co_return;
        }
    }
}

}  // namespace mcp
