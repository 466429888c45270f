/*
 * Checks ApiError's variants and the replies built from values: each variant has a status, a code,
 * a message for the client, a display text for the log and a debug form. api_error_into_response
 * turns an error into a JSON body with "ok" before "error" and a single header, and logs a WARN
 * line that carries the display text and never the hidden details. json_reply writes any
 * nlohmann::json value with keys sorted by byte, numbers in the form they were given, escaped
 * strings and no recursion, however deep the value.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "error.hpp"
#include "tw/log.hpp"

using tw::proxy::ApiError;

TEST(ApiError, EachVariantHasItsStatusCodeMessageAndLogText) {
    struct Case {
        ApiError error;
        unsigned status;
        std::string code, message, display, debug;
    } cases[] = {
        {ApiError::unauthorized(), 401, "unauthorized", "unauthorized", "unauthorized", "Unauthorized"},
        {ApiError::lease_required(), 400, "lease_required", "lease required: X-Lease-Id header missing",
         "lease required: X-Lease-Id header missing", "LeaseRequired"},
        {ApiError::lease_not_found("x"), 404, "lease_not_found", "lease_not_found: x", "lease not found",
         "LeaseNotFound(\"x\")"},
        {ApiError::lease_expired("abc"), 409, "lease_expired", "lease_expired: abc", "lease expired",
         "LeaseExpired(\"abc\")"},
        {ApiError::no_capacity(), 503, "no_capacity", "no capacity: all simulators in use",
         "no capacity: all simulators in use", "NoCapacity"},
        {ApiError::forbidden_command("rm"), 403, "forbidden_command", "command not allowed: rm", "forbidden command",
         "ForbiddenCommand(\"rm\")"},
        {ApiError::daemon_error("boom"), 502, "daemon_error", "daemon error: boom", "daemon error", "DaemonError(\"boom\")"},
        {ApiError::daemon_unreachable(), 503, "daemon_unreachable", "daemon unreachable", "daemon unreachable",
         "DaemonUnreachable"},
        {ApiError::bad_request("X-Agent-Id header required"), 400, "bad_request",
         "bad request: X-Agent-Id header required", "bad request: X-Agent-Id header required",
         "BadRequest(\"X-Agent-Id header required\")"},
        {ApiError::payload_too_large(), 413, "payload_too_large", "payload too large", "payload too large",
         "PayloadTooLarge"},
        {ApiError::internal("secret \"path\" \\ here"), 500, "internal", "an internal error occurred", "internal error",
         "Internal(\"secret \\\"path\\\" \\\\ here\")"},
    };
    for (const auto& c : cases) {
        // Streaming c.code names the failing case, because the status is the first thing checked.
        EXPECT_EQ(c.error.status(), c.status) << c.code;
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug_form(), c.debug);
    }
}

TEST(ApiError, ResponseBodyKeepsOkBeforeErrorAndLogsTheWarning) {
    // Logging at info lets the WARN line through; stderr is captured only around the one call.
    tw::log::init_with("info", false);
    testing::internal::CaptureStderr();
    auto response = tw::proxy::api_error_into_response(ApiError::unauthorized());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.status, 401u);
    EXPECT_EQ(response.body, R"({"ok":false,"error":{"code":"unauthorized","message":"unauthorized"}})");
    // Exactly one header, whose value is the JSON content type.
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].value, "application/json");
    // The log gives display() as error= and then the code.
    EXPECT_NE(log.find(" WARN tw_proxy::error: request error error=unauthorized code=unauthorized"), std::string::npos)
        << log;
}

TEST(ApiError, DetailsAreEscapedAndInternalDetailsNeverLeave) {
    tw::log::init_with("info", false);
    testing::internal::CaptureStderr();
    auto quoted = tw::proxy::api_error_into_response(ApiError::daemon_error("a \"b\" \\ c\nd\x01"));
    auto internal = tw::proxy::api_error_into_response(ApiError::internal("/secret/path"));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quoted.body,
              R"({"ok":false,"error":{"code":"daemon_error","message":"daemon error: a \"b\" \\ c\nd\u0001"}})");
    EXPECT_EQ(internal.body, R"({"ok":false,"error":{"code":"internal","message":"an internal error occurred"}})");
    // The log uses display(), "daemon error" or "internal error", so neither detail reaches it.
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(log.find("a \"b\""), std::string::npos);  // details of daemon errors reach the client only
}

// The keys are set in the order proxy, daemon, ok, Zebra, n, s and come out in byte order: 'Z'
// (0x5A) sorts before every lowercase letter. 2.0 stays 2.0 rather than 2, the largest uint64 is
// written in full, and é and '/' are written raw.
TEST(JsonReply, KeysInByteOrderAndNumbersKeepTheirForm) {
    nlohmann::json value;
    value["proxy"] = "up";
    value["daemon"] = "up";
    value["ok"] = true;
    value["Zebra"] = 2.0;
    value["n"] = 18446744073709551615ull;
    value["s"] = "caf\xC3\xA9 /";
    auto response = tw::proxy::json_reply(value);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, "{\"Zebra\":2.0,\"daemon\":\"up\",\"n\":18446744073709551615,\"ok\":true,\"proxy\":\"up\","
                             "\"s\":\"caf\xC3\xA9 /\"}");
}

// The number forms themselves are tested with the writer (tests/unit/common/json_test.cpp).
TEST(JsonReply, FloatsInTheShortestFormThatReadsBack) {
    // 1e15 is written in full with ".0", 1e300 in exponent form, and -0.0 keeps its sign.
    auto response = tw::proxy::json_reply(nlohmann::json::array({1e300, nlohmann::json{{"k", 1e-7}}, 1e15, -0.0}));
    EXPECT_EQ(response.body, R"([1e300,{"k":1e-7},1000000000000000.0,-0.0])");
}

TEST(JsonReply, StringsEscapeControlsAndReplaceInvalidUtf8) {
    // "\xff" "a" is split in two literals so that the hex escape does not take the 'a' as well.
    nlohmann::json value = nlohmann::json::array({std::string("q\"b\\/\b\f\n\r\t\x01\x1f\x7f", 13), "\xff" "a", nlohmann::json::object(),
                                                  nlohmann::json::array(), nullptr, -5});
    EXPECT_EQ(tw::proxy::json_reply(value).body,
              "[\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\",\"\xEF\xBF\xBD" "a\",{},[],null,-5]");
}

TEST(JsonReply, DeepValuesAreWrittenWithoutRecursion) {
    nlohmann::json value = 1;
    // Each round wraps the previous value in a new one-element array, giving a depth of 100000.
    for (int i = 0; i < 100000; ++i) {
        nlohmann::json outer = nlohmann::json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    // A writer that recursed once per level would need 100000 nested frames here.
    std::string body = tw::proxy::json_reply(value).body;
    EXPECT_EQ(body, std::string(100000, '[') + "1" + std::string(100000, ']'));
}
