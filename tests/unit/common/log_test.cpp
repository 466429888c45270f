#include <gtest/gtest.h>

#include "tw/log.hpp"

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
