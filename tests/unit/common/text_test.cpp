#include <gtest/gtest.h>

#include "tw/base64.hpp"
#include "tw/text.hpp"

TEST(Text, LossyUtf8ReplacesEachInvalidSequence) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                   // truncated three-byte sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tw::lossy_utf8(c.in), c.out) << c.in;
        EXPECT_TRUE(tw::is_valid_utf8(tw::lossy_utf8(c.in)));
    }
}

TEST(Text, TrimRemovesUnicodeSpaceOnly) {
    EXPECT_EQ(tw::trim_unicode_space("  1.2.3\r\n"), "1.2.3");
    EXPECT_EQ(tw::trim_unicode_space("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
    EXPECT_EQ(tw::trim_unicode_space("\x0Bx\x0C"), "x");
    EXPECT_EQ(tw::trim_unicode_space("a b"), "a b");
    EXPECT_EQ(tw::trim_unicode_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
    EXPECT_EQ(tw::trim_unicode_space(""), "");
}

TEST(Text, HexAndBase64) {
    EXPECT_EQ(tw::hex_encode(std::string("\x00\x0a\xff", 3)), "000aff");
    EXPECT_EQ(tw::base64_encode(""), "");
    EXPECT_EQ(tw::base64_encode("f"), "Zg==");
    EXPECT_EQ(tw::base64_encode("fo"), "Zm8=");
    EXPECT_EQ(tw::base64_encode("foo"), "Zm9v");
    EXPECT_EQ(tw::base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Text, DebugQuotedEscapesLikeADebugForm) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {std::string("\n\r\t\0\x01\x1b\x7f", 7), R"("\n\r\t\0\u{1}\u{1b}\u{7f}")"},
        {"\xC2\x85 \xC2\xA0 \xC3\xA9", R"("\u{85} \u{a0} )" "\xC3\xA9\""},  // C1, no-break space; the blank and é kept
        // Format characters: bidirectional overrides and isolates, marks, zero-width and byte-order marks.
        {"a\u202Eb\u2066c\u200Fd\uFEFFe\u200Bf\u00ADg", R"("a\u{202e}b\u{2066}c\u{200f}d\u{feff}e\u{200b}f\u{ad}g")"},
        {"\u2028\u2029\u3000", R"("\u{2028}\u{2029}\u{3000}")"},  // line, paragraph, ideographic space
        {"e\u0301\uE000\u0378", R"("e\u{301}\u{e000}\u{378}")"},  // combining, private use, unassigned
        {"\u2027\u00E9\u4E2D\U0001F600", "\"\u2027\u00E9\u4E2D\U0001F600\""},  // printable: as they are
        {"bad\xFF\xE2\x82", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},  // invalid sequences
    };
    for (const auto& c : cases) EXPECT_EQ(tw::debug_quoted(c.in), c.out) << c.in;
}

TEST(Text, PercentDecodeKeepsBrokenEscapes) {
    EXPECT_EQ(tw::percent_decode("a%20b%2Fc"), "a b/c");
    EXPECT_EQ(tw::percent_decode("a+b"), "a+b");
    EXPECT_EQ(tw::percent_decode("a+b", true), "a b");
    EXPECT_EQ(tw::percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(tw::percent_decode("%ff"), "\xff");
    EXPECT_EQ(tw::percent_decode("%"), "%");
}
