#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp_lines.hpp"
#include "tw/log.hpp"
#include "tw/log_queue.hpp"
#include "tw/log_testing.hpp"

using namespace std::string_literals;

using tw::log::Level;

TEST(LogFilter, DirectivesPickTheMostSpecificTarget) {
    struct Case {
        std::string filter;
        Level level;
        std::string target;
        bool shown;
    } cases[] = {
        {"", Level::info, "tw_proxy", true},                    // default is info
        {"", Level::debug, "tw_proxy", false},
        {"not a filter!", Level::info, "tw_proxy", true},       // invalid falls back to info
        {"not a filter!", Level::debug, "tw_proxy", false},
        {"warn", Level::info, "tw_proxy", false},
        {"warn", Level::warn, "tw_proxy::error", true},
        {"debug", Level::debug, "tw_remote_mcp", true},
        {"info,tw_proxy::lease=trace", Level::trace, "tw_proxy::lease::manager", true},
        {"info,tw_proxy::lease=trace", Level::debug, "tw_proxy::daemon", false},
        {"tw_proxy=off", Level::error, "tw_proxy::error", false},
        {"tw_proxy=off", Level::error, "tw_remote_mcp", false},  // no directive for it: nothing
        {"TRACE", Level::trace, "x", true},
    };
    for (const auto& c : cases) {
        tw::log::init_with(c.filter, false);
        EXPECT_EQ(tw::log::enabled(c.level, c.target), c.shown) << "filter '" << c.filter << "' target " << c.target;
    }
}

TEST(LogLine, LayoutWithFieldsAndNoColour) {
    tw::log::init_with("info", false);
    testing::internal::CaptureStderr();
    tw::log::info("tw_proxy", "listening", {{"addr", "127.0.0.1:9124"}});
    std::string line = testing::internal::GetCapturedStderr();
    // 2026-12-14T09:56:45.123456Z  INFO tw_proxy: listening addr=127.0.0.1:9124
    ASSERT_EQ(line.size(), 27 + std::string("  INFO tw_proxy: listening addr=127.0.0.1:9124\n").size()) << line;
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], 'T');
    EXPECT_EQ(line[26], 'Z');
    EXPECT_EQ(line.substr(27), "  INFO tw_proxy: listening addr=127.0.0.1:9124\n");
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST(LogLine, ColourUsesAnsiSequences) {
    tw::log::init_with("info", true);
    testing::internal::CaptureStderr();
    tw::log::warn("tw_proxy::error", "request error");
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("\x1b["), std::string::npos);
    tw::log::init_with("info", false);
}

// The line without its time stamp (27 characters).
std::string without_time(const std::string& line) { return line.size() < 27 ? line : line.substr(27); }

std::string repeated(const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

TEST(LogLine, ValuesAreWrittenByTheirKindAndNeverBreakTheLine) {
    using tw::log::Field;
    using tw::log::FieldKind;
    struct Case {
        FieldKind kind;
        std::string value;
        std::string written;
    } cases[] = {
        {FieldKind::display, "127.0.0.1:9124", "127.0.0.1:9124"},
        {FieldKind::display, "a\nb", R"(a\nb)"},
        {FieldKind::display, "a\r\tb\0c"s, R"(a\r\tb\0c)"},
        {FieldKind::display, "\x1b[31mred", R"(\u{1b}[31mred)"},
        {FieldKind::display, "del\x7f", R"(del\u{7f})"},
        {FieldKind::display, "nel\xc2\x85", R"(nel\u{85})"},  // C1 control
        {FieldKind::display, "a\xe2\x80\xa8" "b\xe2\x80\xa9", R"(a\u{2028}b\u{2029})"},  // line and paragraph separators
        {FieldKind::display, "\xe2\x80\xa7", "\xe2\x80\xa7"},  // a printable neighbour stays
        // Format characters, which make a terminal show the rest of the line in another order.
        {FieldKind::display, "a\u202eb\u2066c\u200fd", R"(a\u{202e}b\u{2066}c\u{200f}d)"},
        {FieldKind::display, "\ufeffx\u200by", R"(\u{feff}x\u{200b}y)"},
        {FieldKind::display, "a\u00a0b\u0301", R"(a\u{a0}b\u{301})"},  // no-break space, combining mark
        {FieldKind::display, R"(C:\dir\x)", R"(C:\dir\x)"},  // otherwise as it is
        {FieldKind::display, "caf\xc3\xa9", "caf\xc3\xa9"},
        {FieldKind::display, "", ""},
        // A space, an equals sign or a quotation mark: a string value, so it stays one field.
        {FieldKind::display, "/tmp/u/x filename=forged.ipa y.app", R"("/tmp/u/x filename=forged.ipa y.app")"},
        {FieldKind::display, "a=b", R"("a=b")"},
        {FieldKind::display, R"(C:\dir "x")", R"("C:\\dir \"x\"")"},
        {FieldKind::display, "lease not found", R"("lease not found")"},
        {FieldKind::display, "a b\n\u202e", R"("a b\n\u{202e}")"},
        {FieldKind::display, "tab\there", R"(tab\there)"},  // an escaped tab is no space
        {FieldKind::display, "bad\xff\x9b", "bad\xef\xbf\xbd\xef\xbf\xbd"},  // invalid UTF-8 becomes U+FFFD
        {FieldKind::string, "agent-1", R"("agent-1")"},
        {FieldKind::string, "", R"("")"},
        {FieldKind::string, R"(a"b\c)", R"("a\"b\\c")"},
        {FieldKind::string, "x\n\r\t\0y"s, R"("x\n\r\t\0y")"},
        {FieldKind::string, "\x1b\x01\xc2\x9f", R"("\u{1b}\u{1}\u{9f}")"},
        {FieldKind::string, "caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {FieldKind::string, "a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u{2028}b\u{2029}")"},
        {FieldKind::string, "\x9b", "\"\xef\xbf\xbd\""},
        {FieldKind::string, "a\u202eb\u2066c\u200fd", R"("a\u{202e}b\u{2066}c\u{200f}d")"},
        {FieldKind::string, "\ufeff\u200b\u00ad", R"("\u{feff}\u{200b}\u{ad}")"},
        {FieldKind::string, "e\u0301", R"("e\u{301}")"},
        // Longer than the bound: cut at a character boundary, with the count of the bytes left out.
        {FieldKind::display, std::string(64 * 1024, 'a'), std::string(64 * 1024, 'a')},
        {FieldKind::display, std::string(64 * 1024 + 10, 'a'),
         "\"" + std::string(64 * 1024, 'a') + "\u2026 (10 bytes left out)\""},
        {FieldKind::string, "x" + repeated("\xc3\xa9", 32 * 1024),  // the bound falls inside the last character
         "\"x" + repeated("\xc3\xa9", 32 * 1024 - 1) + "\u2026 (2 bytes left out)\""},
        {FieldKind::string, std::string(1'000'000, '\n'),
         "\"" + repeated("\\n", 64 * 1024) + "\u2026 (934464 bytes left out)\""},
    };
    for (const auto& c : cases) {
        Field field{"v", c.value, c.kind};
        std::string line = tw::log::format_line(Level::info, "t", "m", {&field, 1}, false);
        const std::string expected = "  INFO t: m v=" + c.written + "\n";
        // Shown in part: some rows are megabytes long.
        EXPECT_TRUE(without_time(line) == expected)
            << without_time(line).substr(0, 300) << "\nexpected " << expected.substr(0, 300) << "\nof "
            << c.value.substr(0, 300);
    }
}

// A message over the bound is cut like a value, so an event of a large reply makes a line of a few
// bounds at most.
TEST(LogLine, LongMessageIsCutWithTheBytesLeftOut) {
    const std::string reason = "Error reading from stream: " + std::string(1'000'000, 'x');
    tw::log::Field fields[] = {{"error", std::string(1'000'000, 'y')}};
    std::string line = tw::log::format_line(Level::error, "t", reason, fields, false);
    const std::string expected = " ERROR t: " + reason.substr(0, 64 * 1024) + "\u2026 (934491 bytes left out) error=\"" +
                                 std::string(64 * 1024, 'y') + "\u2026 (934464 bytes left out)\"\n";
    EXPECT_TRUE(without_time(line) == expected) << line.size() << " bytes: " << line.substr(0, 300);
}

TEST(LogLine, ForgedEventInAnAgentIdStaysOnItsLine) {
    const std::string forged = "evil\n2099-01-01T00:00:00.000000Z  INFO tw_proxy::lease::manager: lease released "
                               "lease_id=x";
    tw::log::init_with("info", false);
    testing::internal::CaptureStderr();
    tw::log::info("tw_proxy::lease::manager", "lease allocated\nfake",
                  {{"lease_id", "x"}, tw::log::string_value("agent_id", forged), {"state_dir", "/tmp/a\nb"}});
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(without_time(line),
              "  INFO tw_proxy::lease::manager: lease allocated\\nfake lease_id=x agent_id=\"evil\\n2099-01-01T00:00:"
              "00.000000Z  INFO tw_proxy::lease::manager: lease released lease_id=x\" state_dir=/tmp/a\\nb\n");
}

TEST(LogLine, ColourSequencesAreTheLoggersOwnOnly) {
    tw::log::Field fields[] = {{"error", "\x1b[31mred"}, tw::log::string_value("agent_id", "\x1b]0;t\x07")};
    std::string line = tw::log::format_line(Level::warn, "tw_proxy::error", "request error", fields, true);
    EXPECT_EQ(line.substr(0, 4), "\x1b[2m");
    EXPECT_EQ(line.substr(4 + 27),
              "\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mtw_proxy::error:\x1b[0m request error "
              "\x1b[3merror\x1b[0m=\\u{1b}[31mred \x1b[3magent_id\x1b[0m=\"\\u{1b}]0;t\\u{7}\"\n");
}

TEST(LogQueue, LinesThatDoNotFitAreDroppedAndCounted) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string kept;
        std::uint64_t dropped;
    } cases[] = {
        {"up to the capacity", {"aaaa\n", "bbbb\n"}, "aaaa\nbbbb\n", 0},
        {"one byte over", {"aaaa\n", "bbbb\n", "c\n"}, "aaaa\nbbbb\n", 1},
        {"a smaller line still fits after a drop", {"aaaaaaa\n", "bbbb\n", "c\n"}, "aaaaaaa\nc\n", 1},
        {"a long line into an empty queue", {"0123456789abcdef\n", "x\n"}, "0123456789abcdef\n", 1},
        {"a long line behind another", {"x\n", "0123456789abcdef\n", "y\n"}, "x\ny\n", 1},
    };
    for (const auto& c : cases) {
        tw::log::LineQueue queue(10);
        for (const auto& line : c.lines) queue.push(line);
        auto taken = queue.take();
        EXPECT_EQ(taken.text, c.kept) << c.name;
        EXPECT_EQ(taken.dropped, c.dropped) << c.name;
        EXPECT_TRUE(queue.empty()) << c.name;  // a take starts over, count and all
        EXPECT_TRUE(queue.push("0123456789")) << c.name;
    }
}

namespace {

// The test's two ends of an output that the logger writes.
struct Output {
    const char* name;
    bool socket;
    int read = -1;
    int write = -1;

    void open() {
        int ends[2];
        int made = socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : ::pipe2(ends, O_CLOEXEC);
        ASSERT_EQ(made, 0);
        read = ends[0];
        write = ends[1];
    }
    ~Output() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    // Fills the output as a reader that takes nothing leaves it; the bytes written. The logger's end
    // stays as it is (blocking).
    std::size_t fill() const {
        const int filling = socket ? write : ::open(("/proc/self/fd/" + std::to_string(write)).c_str(), O_WRONLY | O_NONBLOCK);
        const std::string filler(4096, '-');
        std::size_t written = 0;
        for (std::size_t piece = filler.size(); piece > 0;) {
            ssize_t n = socket ? ::send(filling, filler.data(), piece, MSG_DONTWAIT) : ::write(filling, filler.data(), piece);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            } else {
                piece /= 2;
            }
        }
        if (!socket) ::close(filling);
        return written;
    }
    // Reads into `buffer` until it holds `size` bytes; false when nothing comes for 30 s (a hang).
    bool read_at_least(std::size_t size, std::string& buffer) const {
        while (buffer.size() < size) {
            pollfd ready{read, POLLIN, 0};
            if (::poll(&ready, 1, 30000) != 1) return false;
            char piece[4096];
            ssize_t n = ::read(read, piece, sizeof piece);
            if (n <= 0) return false;
            buffer.append(piece, static_cast<std::size_t>(n));
        }
        return true;
    }
    // The next line written, or nothing when none comes.
    std::optional<std::string> next_line(std::string& buffer) const {
        std::size_t feed;
        while ((feed = buffer.find('\n')) == std::string::npos) {
            if (!read_at_least(buffer.size() + 1, buffer)) return std::nullopt;
        }
        std::string line = buffer.substr(0, feed + 1);
        buffer.erase(0, feed + 1);
        return line;
    }
};

}  // namespace

// Lines logged while nobody reads the output: every thread that logs goes on at once, the lines that
// did not fit are counted, and the count is logged once the output takes bytes again, after the
// lines that were kept, which stay whole and in order.
TEST(LogQueue, AnOutputNobodyReadsHoldsUpNoThreadThatLogs) {
    Output outputs[] = {{"a pipe", false}, {"a socket", true}};
    constexpr int events = 3000;
    for (auto& output : outputs) {
        SCOPED_TRACE(output.name);
        output.open();
        const std::size_t filler = output.fill();
        tw::log::init_with("info", false, {"tw_remote_mcp", 4096, output.write});
        for (int i = 0; i < events; ++i) tw::log::warn("tw_remote_mcp", "response error", {{"id", std::to_string(i)}});

        std::string buffer;
        ASSERT_TRUE(output.read_at_least(filler, buffer));
        buffer.erase(0, filler);
        int kept = 0, dropped = 0, reports = 0, last_id = -1;
        std::string last_line;
        while (kept + dropped < events) {
            auto line = output.next_line(buffer);
            ASSERT_TRUE(line) << kept << " lines kept, " << dropped << " dropped";
            const std::string text = without_time(*line);
            const std::string report = "  WARN tw_remote_mcp: log lines dropped count=";
            if (text.rfind(report, 0) == 0) {
                dropped += std::stoi(text.substr(report.size()));
                ++reports;
            } else {
                const std::string kept_line = "  WARN tw_remote_mcp: response error id=";
                ASSERT_EQ(text.rfind(kept_line, 0), 0u) << *line;
                const int id = std::stoi(text.substr(kept_line.size()));
                EXPECT_GT(id, last_id);
                last_id = id;
                ++kept;
            }
            last_line = text;
        }
        EXPECT_EQ(kept + dropped, events);
        EXPECT_GE(reports, 1);
        EXPECT_NE(last_line.find("log lines dropped"), std::string::npos) << last_line;
        tw::log::init_with("info", false);
    }
}

// The exit's flush, with the output full: it returns at once and writes nothing; nothing is written
// after it either.
TEST(LogQueue, FlushWithoutWaitingNeverWaitsForTheReader) {
    Output outputs[] = {{"a pipe", false}, {"a socket", true}};
    for (auto& output : outputs) {
        SCOPED_TRACE(output.name);
        output.open();
        const std::size_t filler = output.fill();
        tw::log::init_with("info", false, {"tw_remote_mcp", 1024 * 1024, output.write});
        for (int i = 0; i < 100; ++i) tw::log::info("tw_remote_mcp", "input stream terminated");
        tw::log::flush_without_waiting();
        tw::log::info("tw_remote_mcp", "serve finished");
        std::string buffer;
        ASSERT_TRUE(output.read_at_least(filler, buffer));
        buffer += tw::test::read_available(output.read);
        EXPECT_EQ(buffer, std::string(filler, '-'));
        tw::log::init_with("info", false);
    }
}

namespace {

// Reads the lines written to `output` up to and with the one of the event whose `id` field is `id`,
// and on until the counts of the "log lines dropped" events among them add up to `least_dropped`;
// adds those counts to `dropped`. False when the output ends or stays quiet for 30 s first, or when a
// line of an event with the id "lost" shows up.
bool read_through(const Output& output, std::string& buffer, const std::string& id, std::uint64_t& dropped,
                  std::uint64_t least_dropped = 0) {
    const std::string report = "  WARN tw_remote_mcp: log lines dropped count=";
    for (bool seen = false; !seen || dropped < least_dropped;) {
        auto line = output.next_line(buffer);
        if (!line) return false;
        const std::string text = without_time(*line);
        if (text.rfind(report, 0) == 0) {
            dropped += std::stoull(text.substr(report.size()));
        } else if (text.find(" id=lost") != std::string::npos) {
            ADD_FAILURE() << "a dropped line was written: " << text;
            return false;
        } else if (text.find(" id=" + id + "\n") != std::string::npos) {
            seen = true;
        }
    }
    return true;
}

}  // namespace

// A line that cannot be built or queued for want of memory is dropped and counted like one that finds
// no room, and a count that cannot be reported for want of memory is told by the next report: the
// logging thread goes on writing either way.
TEST(LogQueue, LinesThatCannotBeBuiltOrQueuedAreDroppedAndCounted) {
    using tw::log::testing::LogStep;
    using tw::log::testing::fail_log_steps;
    struct Case {
        const char* name;
        std::vector<LogStep> while_dropping;  // failing while three events are logged
        std::vector<LogStep> after;           // then while one more is logged and written
    };
    const Case cases[] = {
        {"lines that cannot be built", {LogStep::build_line}, {}},
        {"lines that cannot be queued", {LogStep::queue_line}, {}},
        {"a count that cannot be reported", {LogStep::build_line, LogStep::report_dropped}, {LogStep::report_dropped}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Output output{"a pipe", false};
        output.open();
        tw::log::init_with("info", false, {"tw_remote_mcp", 1024 * 1024, output.write});
        fail_log_steps(c.while_dropping);
        for (int i = 0; i < 3; ++i) tw::log::warn("tw_remote_mcp", "response error", {{"id", "lost"}});
        fail_log_steps(c.after);
        tw::log::warn("tw_remote_mcp", "response error", {{"id", "after"}});
        std::string buffer;
        std::uint64_t dropped = 0;
        const bool after_written = read_through(output, buffer, "after", dropped);
        fail_log_steps({});
        ASSERT_TRUE(after_written);
        tw::log::warn("tw_remote_mcp", "response error", {{"id", "last"}});
        ASSERT_TRUE(read_through(output, buffer, "last", dropped, 3));  // the count may come after it
        EXPECT_EQ(dropped, 3u);
        tw::log::init_with("info", false);
    }
}

// Without its logging thread (it could not start), each event writes what the output takes at that
// moment and never waits for the reader; the lines that find no room are counted, and the count is
// written once the output takes bytes again.
TEST(LogQueue, WithoutItsThreadNoEventWaitsForTheReader) {
    using tw::log::testing::LogStep;
    using tw::log::testing::fail_log_steps;
    Output outputs[] = {{"a pipe", false}, {"a socket", true}};
    constexpr int events = 3000;
    for (auto& output : outputs) {
        SCOPED_TRACE(output.name);
        output.open();
        fail_log_steps({LogStep::start_thread});
        tw::log::init_with("info", false, {"tw_remote_mcp", 4096, output.write});
        fail_log_steps({});
        std::string buffer;
        std::uint64_t dropped = 0;
        tw::log::warn("tw_remote_mcp", "response error", {{"id", "first"}});
        ASSERT_TRUE(read_through(output, buffer, "first", dropped));

        const std::size_t filler = output.fill();
        for (int i = 0; i < events; ++i) tw::log::warn("tw_remote_mcp", "response error", {{"id", std::to_string(i)}});
        ASSERT_TRUE(output.read_at_least(filler, buffer));
        buffer.erase(0, filler);
        tw::log::warn("tw_remote_mcp", "response error", {{"id", "last"}});
        int kept = 0, last_id = -1;
        const std::string report = "  WARN tw_remote_mcp: log lines dropped count=";
        const std::string kept_line = "  WARN tw_remote_mcp: response error id=";
        for (bool last = false, reported = false; !last || !reported;) {
            auto line = output.next_line(buffer);
            ASSERT_TRUE(line) << kept << " lines kept, " << dropped << " dropped";
            const std::string text = without_time(*line);
            if (text.rfind(report, 0) == 0) {
                dropped += std::stoull(text.substr(report.size()));
                reported = true;
            } else if (text == kept_line + "last\n") {
                last = true;
            } else {
                ASSERT_EQ(text.rfind(kept_line, 0), 0u) << *line;
                const int id = std::stoi(text.substr(kept_line.size()));
                EXPECT_GT(id, last_id);
                last_id = id;
                ++kept;
            }
        }
        EXPECT_GT(kept, 0);
        EXPECT_EQ(kept + dropped, static_cast<std::uint64_t>(events));
        tw::log::init_with("info", false);
    }
}

// A regular file never keeps a writer waiting for a reader: every line reaches it, in order, however
// small the queue, and none is counted as dropped.
TEST(LogQueue, LinesForARegularFileAreNeverDropped) {
    char path[] = "/tmp/tw-log-test-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    constexpr int events = 20000;
    tw::log::init_with("info", false, {"tw_remote_mcp", 1, fd});
    for (int i = 0; i < events; ++i) tw::log::warn("tw_remote_mcp", "response error", {{"id", std::to_string(i)}});
    tw::log::init_with("info", false);
    ::close(fd);
    std::ifstream file(path);
    std::string line;
    int next = 0;
    while (std::getline(file, line)) {
        ASSERT_EQ(without_time(line), "  WARN tw_remote_mcp: response error id=" + std::to_string(next)) << next;
        ++next;
    }
    EXPECT_EQ(next, events);
    ::unlink(path);
}
