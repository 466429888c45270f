/*
 * Tests the token comparison and the Authorization check built on it. constant_time_eq must accept
 * only equal, non-empty texts. bearer_token_matches must accept a request only when its first
 * Authorization header, found under any name case, is exactly Bearer, one space and the token,
 * with nothing before or after.
 */
#include <gtest/gtest.h>

#include "auth.hpp"

using tw::proxy::bearer_token_matches;
using tw::proxy::constant_time_eq;

TEST(ConstantTimeEq, MatchesOnlyEqualNonEmptyTexts) {
    EXPECT_TRUE(constant_time_eq("secret", "secret"));
    EXPECT_FALSE(constant_time_eq("secreT", "secret"));
    EXPECT_FALSE(constant_time_eq("secret ", "secret"));
    EXPECT_FALSE(constant_time_eq("", "secret"));
    EXPECT_FALSE(constant_time_eq("", ""));
    EXPECT_FALSE(constant_time_eq("x", ""));
    // The view is six bytes with a NUL inside, so the texts are compared by length and bytes, not
    // as C strings.
    EXPECT_FALSE(constant_time_eq(std::string_view("sec\0et", 6), "secret"));
}

TEST(BearerHeader, OnlyTheExactSchemeAndTokenPass) {
    const std::string token = "tok-123";
    struct Case {
        std::vector<std::string> values;  // Authorization headers in order
        bool passes;
    } cases[] = {
        {{}, false},
        {{"Bearer tok-123"}, true},
        {{"bearer tok-123"}, false},
        {{"BEARER tok-123"}, false},
        {{"Bearer  tok-123"}, false},
        {{"Bearer tok-123 "}, false},
        {{"Bearer tok-123\t"}, false},
        {{"Bearer "}, false},
        {{"Bearer"}, false},
        {{"Basic tok-123"}, false},
        {{"Bearer tok-123\x7f"}, false},
        {{"Bearer tok-123\xc3\xa9"}, false},
        {{"Bearer wrong", "Bearer tok-123"}, false},
        {{"Bearer tok-123", "Bearer wrong"}, true},
    };
    for (const auto& c : cases) {
        tw::proxy::http::Request request;
        for (const auto& value : c.values) request.headers.push_back({"authorization", value});
        EXPECT_EQ(bearer_token_matches(request, token), c.passes) << (c.values.empty() ? "(none)" : c.values[0]);
    }
    // Header names match regardless of case, and an empty configured token refuses even a
    // well-formed header.
    tw::proxy::http::Request mixed_case;
    mixed_case.headers.push_back({"AuThOrIzAtIoN", "Bearer tok-123"});
    EXPECT_TRUE(bearer_token_matches(mixed_case, token));
    EXPECT_FALSE(bearer_token_matches(mixed_case, ""));
}
