// Lines in and out over file descriptors, on an io_context.
//
// A descriptor that the reactor can wait for (a pipe, a terminal, a socket) is read and written
// asynchronously, so a waiting reader or a slow peer never holds a thread. One it cannot wait for (a
// regular file, /dev/null) is read and written with plain calls, which do not block for long there.
// Either way the descriptor is left open and handed back as it was handed over: blocking unless it
// came non-blocking.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "mcp/request_id.hpp"
#include "tw/wake_signal.hpp"

namespace mcp {

// One line of input: its text, or for a line too long for the memory there is, the mark that one was
// dropped and what it told as it went by.
struct InLine {
    std::string text;
    bool dropped = false;
    IdReading dropped_line;
};

class LineReader {
public:
    LineReader(const boost::asio::any_io_executor& executor, int fd);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its line feed (nor a carriage return before that); a last line without a
    // line feed counts too. Nothing at the end of input or on a read error. A line that cannot be held
    // is read to its end and dropped, and what was held of it freed; its top-level id is read as it
    // goes by.
    boost::asio::awaitable<std::optional<InLine>> next();
    // Hands the descriptor back now, for a process that ends without destroying the reader; nothing
    // is read after it.
    void hand_back();

private:
    // The line held in buffer_ from start_ to `end`; a copy that cannot be made drops it.
    InLine take_line(std::size_t end);
    boost::asio::awaitable<std::size_t> read_some(char* into, std::size_t room);
    // Reads and drops the rest of the line being read, up to and with its line feed, without holding
    // any of it; `reader` reads it as it goes by.
    boost::asio::awaitable<void> drop_rest_of_line(RequestIdReader& reader);

    int fd_;
    bool came_non_blocking_ = false;
    boost::asio::posix::stream_descriptor stream_;
    bool waitable_ = false;
    std::string buffer_;
    std::size_t start_ = 0;    // where the next line begins in buffer_
    std::size_t scanned_ = 0;  // buffer_ holds no line feed between start_ and here
    bool ended_ = false;
    std::array<char, 4096> dropping_;  // where a dropped line's bytes are read
};

// One output line in parts, written together and followed by a line feed, so that a large answer goes
// out without first being copied into one string.
struct OutLine {
    std::string head;
    std::string body;
    std::string_view tail;  // a literal
    std::string id;         // the JSON text of the request id it answers, for the log when writing fails
    bool last = false;      // the end marker: nothing follows
};

// What the writer does after it has written and dropped a line of `bytes` or more (empty: nothing).
struct AfterLongLine {
    std::size_t bytes = 0;
    std::function<void()> run;
};

class LineWriter {
public:
    LineWriter(const boost::asio::any_io_executor& executor, int fd, AfterLongLine after_long_line = {});
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Starts the task that writes the lines; call once, before send().
    void start();
    // Queues a line; lines are written whole, in the order in which they were sent. Any thread.
    void send(OutLine line);
    // Takes no more lines (what is sent after it is dropped) and waits until every line sent so far is
    // written, at most until `deadline`; true when they all were.
    boost::asio::awaitable<bool> finish(std::chrono::steady_clock::time_point deadline);
    // Takes the writing over on the calling thread, whatever the loop's threads are doing: takes no more
    // lines, finishes the line being written and writes those queued, for as long as the reader takes
    // bytes. Gives up once it has taken none for `stall`, leaving a line cut only then. True when every
    // line was written. The loop's task writes nothing after it begins.
    bool write_rest_here(std::chrono::milliseconds stall);
    // Hands the descriptor back now, for a process that ends without destroying the writer; call it
    // after write_rest_here.
    void hand_back();

private:
    // What one write of the line in front did.
    enum class Step { line_done, part_written, would_block, idle, all_done, taken_over };
    Step write_some(bool from_loop);
    boost::asio::awaitable<void> run();

    int fd_;
    bool came_non_blocking_ = false;
    AfterLongLine after_long_line_;
    boost::asio::posix::stream_descriptor stream_;
    bool waitable_ = false;
    void keep_spare_places_locked() noexcept;

    // The queue; only the one who holds write_mutex_ takes a line off it. A line's place stays where it is
    // while others are added. Places are kept spare, made while memory allows, so that a line sent when
    // none can be made is still queued, not lost.
    static constexpr std::size_t spare_places = 16;
    std::mutex queue_mutex_;
    std::list<OutLine> queue_;
    std::list<OutLine> spare_;
    bool closed_ = false;  // no more lines taken
    // The descriptor's writes, one at a time, and how far the line in front has gone out.
    std::mutex write_mutex_;
    std::size_t front_written_ = 0;
    bool taken_over_ = false;  // the loop's task writes no more
    tw::WakeSignal queued_;  // wakes the task
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
};

}  // namespace mcp
