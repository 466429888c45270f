#include <gtest/gtest.h>

#include "tw/log.hpp"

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
    };
    for (const auto& c : cases) {
        Field field{"v", c.value, c.kind};
        std::string line = tw::log::format_line(Level::info, "t", "m", {&field, 1}, false);
        EXPECT_EQ(without_time(line), "  INFO t: m v=" + c.written + "\n") << c.value;
    }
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
