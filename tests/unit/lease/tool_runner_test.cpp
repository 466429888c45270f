/*
 * Pins how a tool invocation is built, run and judged. build_tool_args turns a command,
 * positionals, a JSON flags value, an optional state directory and an optional session into an
 * argument list. run_tool_cli refuses lists it cannot pass and logs each list at DEBUG.
 * judge_tool_output turns captured stdout, stderr and exit code into a JSON reply or a
 * DaemonError.
 */
#include <gtest/gtest.h>

#include "daemon/client.hpp"
#include "run_async.hpp"
#include "tw/log.hpp"
#include "tw/text.hpp"

namespace tw::proxy::daemon {
namespace {

using Args = std::vector<std::string>;
using nlohmann::json;
using namespace std::string_literals;

// Builds the list for command "tap". When building fails, it fails the test and returns an empty
// list, so a bad case shows as a plain inequality rather than a crash.
Args args_of(const char* flags_json, std::optional<std::filesystem::path> dir = std::nullopt,
             std::optional<std::string> session = std::nullopt, Args positionals = {}) {
    auto list = build_tool_args("tap", std::move(positionals), json::parse(flags_json), dir, session);
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : Args{};
}

// Rules read from the cases. A flags value that is not an object adds nothing but --json. Keys are
// sorted by bytes, so upper case comes before lower. A key of exactly one byte gets one dash; any
// other key gets two, including the empty key and a single two-byte é. true adds the bare flag,
// false drops it, and null adds the text null. Numbers keep the text shown, and arrays and objects
// become compact JSON with object keys sorted.
TEST(ToolArgs, FlagsBecomeArgumentsByKindInKeyByteOrder) {
    struct Case {
        const char* flags;
        Args expected;
    };
    const Case cases[] = {
        {"null", {"tap", "--json"}},
        {"[1,2]", {"tap", "--json"}},
        {"\"x\"", {"tap", "--json"}},
        {"3", {"tap", "--json"}},
        {"true", {"tap", "--json"}},
        {"{}", {"tap", "--json"}},
        {R"({"b":true,"a":true,"aa":true})", {"tap", "-a", "--aa", "-b", "--json"}},
        {R"({"on":true,"off":false,"none":null})", {"tap", "--none", "null", "--on", "--json"}},
        {R"({"n":3,"f":2.5,"d":2.0,"neg":-5})", {"tap", "-d", "2.0", "-f", "2.5", "-n", "3", "--neg", "-5", "--json"}},
        {R"({"list":[1,"x"],"obj":{"z":1,"a":"b"}})", {"tap", "--list", "[1,\"x\"]", "--obj", "{\"a\":\"b\",\"z\":1}", "--json"}},
        {R"({"text":"-v --all of it"})", {"tap", "--text", "-v --all of it", "--json"}},
        {R"({"é":"x"})", {"tap", "--é", "x", "--json"}},
        {R"({"":"v"})", {"tap", "--", "v", "--json"}},
        {R"({"B":1,"a":1,"Z":1})", {"tap", "-B", "1", "-Z", "1", "-a", "1", "--json"}},
        {R"({"big":1e300,"tiny":1e-7,"l":[1.5e-7,-2e20]})",
         {"tap", "--big", "1e300", "-l", "[1.5e-7,-2e20]", "--tiny", "1e-7", "--json"}},
    };
    for (const auto& c : cases) EXPECT_EQ(args_of(c.flags), c.expected) << c.flags;
}

// The order is fixed: command, positionals as given, flags, --json, then --state-dir and --session
// when present. A positional like -5 is passed as it is, not taken for a flag.
TEST(ToolArgs, PositionalsThenFlagsThenJsonStateDirAndSessionLast) {
    EXPECT_EQ(args_of(R"({"x":"1"})", "/tmp/tw-lease-1", "lease-1", {"-5", "two words"}),
              (Args{"tap", "-5", "two words", "-x", "1", "--json", "--state-dir", "/tmp/tw-lease-1", "--session",
                    "lease-1"}));
    EXPECT_EQ(args_of("{}", std::nullopt, "s"), (Args{"tap", "--json", "--session", "s"}));
}

// A state directory whose bytes are not valid UTF-8 stops the build with an Internal error, so it
// never reaches the argument list.
TEST(ToolArgs, StateDirThatIsNotUtf8IsRefused) {
    auto list = build_tool_args("tap", {}, json::object(), std::filesystem::path("/tmp/\xff"), std::nullopt);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().kind(), ApiError::Kind::Internal);
    EXPECT_EQ(list.error().detail(), "invalid state-dir path");
}

// A NUL in a positional and a NUL inside a flag's string value end in the same DaemonError, so the
// check covers the finished list, flags included.
TEST(ToolRun, ArgumentWithNulIsRefusedBeforeAnythingStarts) {
    // No npx is needed: the spawn layer refuses the command before looking for the program.
    for (auto [args, flags] : {std::pair{Args{std::string("a\0b", 3)}, json::object()},
                               std::pair{Args{}, json{{"t", std::string("v\0w", 3)}}}}) {
        auto result = tw::test::run_to_end(run_tool_cli("type", args, flags, std::nullopt, std::nullopt));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), ApiError::Kind::DaemonError);
        EXPECT_EQ(result.error().detail(), "failed to run tapwell: argument holds a NUL byte");
    }
}

// The DEBUG event before a run lists the arguments with each one quoted and escaped, so the list reads
// back exactly. A last argument with a NUL byte stops each run before anything starts.
TEST(ToolRun, InvocationEventQuotesEachArgument) {
    struct Case {
        std::string arg;
        std::string shown;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\dir\)", R"("C:\\dir\\")"},
        {R"(a", "b)", R"("a\", \"b")"},
        {"a\nb", R"("a\nb")"},
    };
    // Turns on DEBUG for the daemon target so the invocation event reaches stderr; the last line
    // sets the level back to info for later tests.
    tw::log::init_with("tw_proxy::daemon=debug", false);
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        // The trailing "\0" argument makes every run fail before anything starts, so only the
        // logged list is checked and no program is needed.
        auto result = tw::test::run_to_end(
            run_tool_cli("type", {c.arg, "\0"s}, json::object(), std::nullopt, std::nullopt));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(result.ok());
        auto at = log.find(" args=");
        ASSERT_NE(at, std::string::npos) << log;
        // The list holds spaces, so the log writes it as a string value: quoted and escaped once more.
        const std::string list = R"(["type", )" + c.shown + R"(, "\0", "--json"])";
        // The field is taken from " args=" up to the end of its line; the a\nb case shows that
        // escaping keeps an embedded newline from ending that line early.
        EXPECT_EQ(log.substr(at, log.find('\n', at) - at), " args=" + tw::debug_quoted(list)) << c.arg;
    }
    tw::log::init_with("info", false);
}

// Rules read from the cases. Stdout stripped of white space must be exactly one JSON text of at
// most 127 levels. Such a text is the reply whatever the exit code, unless it is an object whose
// success is the boolean false; that gives error.message or error when it is a string, else
// "command failed". When stdout is not one JSON text, exit code 0 gives the invalid-JSON message.
// Any other code, -1 included, gives the first stderr line beginning with Error (trailing CR cut),
// or else "command failed".
TEST(ToolOutput, JsonAnswersAndFailuresFollowTheRule) {
    struct Case {
        const char* name;
        std::string out, err;
        int exit_code;
        std::optional<std::string> value;     // the reply, as compact JSON
        std::optional<std::string> failure;   // or the DaemonError message
    };
    const std::vector<Case> cases = {
        {"object with blank lines around it", "\n\n {\"b\":1, \"a\":2} \r\n\t", "", 0, R"({"a":2,"b":1})", {}},
        {"array despite exit code", "[1,2]", "", 3, "[1,2]", {}},
        {"object without success despite exit code", "{\"x\":1}", "Error: ignored", 1, R"({"x":1})", {}},
        {"success true", R"({"success":true})", "", 0, R"({"success":true})", {}},
        {"success of another kind", R"({"success":"false"})", "", 0, R"({"success":"false"})", {}},
        {"scalar answer", "42", "", 0, "42", {}},
        {"success false with error message", R"({"success":false,"error":{"message":"no device"}})", "", 0, {}, "no device"},
        {"success false with error text", R"({"success":false,"error":"boom"})", "", 0, {}, "boom"},
        {"success false with numeric message", R"({"success":false,"error":{"message":5}})", "", 0, {}, "command failed"},
        {"success false without error", R"({"success":false})", "", 0, {}, "command failed"},
        {"two documents", "{} {}", "", 0, {}, "invalid JSON output from tapwell"},
        {"empty output, exit 0", "", "", 0, {}, "invalid JSON output from tapwell"},
        {"second stderr line with CRLF", "", "warn: x\r\nError: device busy\r\nError: later\n", 1, {}, "Error: device busy"},
        {"no Error line", "oops", "error: lower\n Error: indented\n", 2, {}, "command failed"},
        {"bare Error line", "", "Error", 1, {}, "Error"},
        {"lone carriage return stays", "", "Error: a\rb\n", 1, {}, "Error: a\rb"},
        {"killed by a signal", "", "Error: killed", -1, {}, "Error: killed"},
        {"byte order mark is not JSON", "\xEF\xBB\xBF{}", "", 0, {}, "invalid JSON output from tapwell"},
        {"NUL byte after the answer", "{\"success\":true}\n\0not json"s, "", 0, {}, "invalid JSON output from tapwell"},
        {"NUL byte after the answer, exit 1", "{\"success\":true}\0"s, "Error: x\n", 1, {}, "Error: x"},
        {"nesting of 127 levels", std::string(127, '[') + std::string(127, ']'), "", 0,
         std::string(127, '[') + std::string(127, ']'), {}},
        {"nesting of 128 levels", std::string(128, '[') + std::string(128, ']'), "", 0, {},
         "invalid JSON output from tapwell"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = judge_tool_output(c.out, c.err, c.exit_code);
        if (c.value) {
            ASSERT_TRUE(result.ok()) << result.error().detail();
            // json_text writes the reply compactly with keys sorted, so the first case reads back
            // as a then b.
            EXPECT_EQ(json_text(*result), *c.value);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().kind(), ApiError::Kind::DaemonError);
            EXPECT_EQ(result.error().detail(), *c.failure);
        }
    }
}

}  // namespace
}  // namespace tw::proxy::daemon
