// The request decoders: every refusal is checked by status and exact text.
#include <gtest/gtest.h>

#include <string>

#include "server/extract.hpp"

namespace tw::proxy {
namespace {

// Every refusal below pairs kSyntax with status 400, for bodies that are not well-formed JSON or
// hold a number beyond a double's range, and kShape with status 422, for well-formed JSON that
// does not fit the record. The test compares the status and the whole prefixed text separately.
const std::string kSyntax = "Failed to parse the request body as JSON: ";
const std::string kShape = "Failed to deserialize the JSON body into the target type: ";

// Selects which decoder refusal() runs for a row.
enum class Record { Lease, Command };

// One parameter row. name labels the generated test, and status and text are the expected
// Rejection status and whole body, prefix included.
struct RefusedBody {
    const char* name;
    Record record;
    std::string body;
    unsigned status;
    std::string text;
};

// gtest calls this to describe a parameter in its output, and printing only the name keeps long or
// raw-byte bodies out of that description.
void PrintTo(const RefusedBody& c, std::ostream* os) { *os << c.name; }

// Runs the decoder chosen by record and keeps only its error. nullopt means the body decoded, so
// the parameterized test treats both request types alike without naming their decoded types.
std::optional<Rejection> refusal(Record record, std::string_view body) {
    if (record == Record::Lease) {
        auto result = decode_lease_request(body);
        if (result) return std::nullopt;
        return result.error();
    }
    auto result = decode_command_request(body);
    if (result) return std::nullopt;
    return result.error();
}

class RefusedBodies : public ::testing::TestWithParam<RefusedBody> {};

// ASSERT_TRUE stops the test before rejection is dereferenced when a body unexpectedly decodes,
// and it reports that body.
TEST_P(RefusedBodies, AnswerWithTheFrameworkText) {
    const RefusedBody& c = GetParam();
    auto rejection = refusal(c.record, c.body);
    ASSERT_TRUE(rejection.has_value()) << "decoded: " << c.body;
    EXPECT_EQ(rejection->status, c.status);
    EXPECT_EQ(rejection->body, c.text);
}

// Columns count the bytes of the line before the reported offset. The offset is just past the
// byte that was looked at (so an unexpected character reports its own 1-based column), just past
// a value that was read and refused, or just past the closing bracket for a missing member.
const std::string kCmdHead = R"({"command":"c","positionals":[])";

// An error inside a member is prefixed with that member's name, or [i] in the array form, and
// top-level errors have no prefix. Numbers that are valid JSON but not u64 give 422 and are echoed
// as the parsed value, so 1e2 prints as 100.0 and 2^64 as 1.8446744073709552e19. 1e400, beyond a
// double, and the leading zero in 01 are syntax errors. Column example: in
// {"agent_id":"a","duration_secs":-1} the value -1 ends at byte 34. The array form fixes three
// elements, the third read as u64, and a fourth is reported as trailing characters, not as a wrong
// length.
INSTANTIATE_TEST_SUITE_P(
    Lease, RefusedBodies,
    ::testing::Values(
        RefusedBody{"DuplicateEvenWhenEqual", Record::Lease, R"({"agent_id":"a","agent_id":"a"})", 422,
                    kShape + "duplicate field `agent_id` at line 1 column 26"},
        RefusedBody{"MissingAgent", Record::Lease, R"({"platform":"ios"})", 422,
                    kShape + "missing field `agent_id` at line 1 column 18"},
        RefusedBody{"NegativeDuration", Record::Lease, R"({"agent_id":"a","duration_secs":-1})", 422,
                    kShape + "duration_secs: invalid value: integer `-1`, expected u64 at line 1 column 34"},
        RefusedBody{"FractionalDuration", Record::Lease, R"({"agent_id":"a","duration_secs":1.5})", 422,
                    kShape + "duration_secs: invalid type: floating point `1.5`, expected u64 at line 1 column 35"},
        RefusedBody{"DurationWithDecimalPoint", Record::Lease, R"({"agent_id":"a","duration_secs":60.0})", 422,
                    kShape + "duration_secs: invalid type: floating point `60.0`, expected u64 at line 1 column 36"},
        RefusedBody{"DurationWithExponent", Record::Lease, R"({"agent_id":"a","duration_secs":1e2})", 422,
                    kShape + "duration_secs: invalid type: floating point `100.0`, expected u64 at line 1 column 35"},
        RefusedBody{"DurationNegativeZeroWithFraction", Record::Lease, R"({"agent_id":"a","duration_secs":-0.0})",
                    422, kShape + "duration_secs: invalid type: floating point `-0.0`, expected u64 at line 1 column 36"},
        RefusedBody{"DurationTiny", Record::Lease, R"({"agent_id":"a","duration_secs":1e-7})", 422,
                    kShape + "duration_secs: invalid type: floating point `1e-7`, expected u64 at line 1 column 36"},
        RefusedBody{"DurationAboveU64", Record::Lease, R"({"agent_id":"a","duration_secs":18446744073709551616})",
                    422,
                    kShape + "duration_secs: invalid type: floating point `1.8446744073709552e19`, expected u64 at "
                             "line 1 column 52"},
        RefusedBody{"DurationAsString", Record::Lease, R"({"agent_id":"a","duration_secs":"5"})", 422,
                    kShape + "duration_secs: invalid type: string \"5\", expected u64 at line 1 column 35"},
        RefusedBody{"DurationOutOfRange", Record::Lease, R"({"agent_id":"a","duration_secs":1e400})", 400,
                    kSyntax + "duration_secs: number out of range at line 1 column 37"},
        RefusedBody{"DurationLeadingZero", Record::Lease, R"({"agent_id":"a","duration_secs":01})", 400,
                    kSyntax + "duration_secs: invalid number at line 1 column 34"},
        RefusedBody{"AgentNull", Record::Lease, R"({"agent_id":null})", 422,
                    kShape + "agent_id: invalid type: null, expected a string at line 1 column 16"},
        RefusedBody{"AgentBoolean", Record::Lease, R"({"agent_id":true})", 422,
                    kShape + "agent_id: invalid type: boolean `true`, expected a string at line 1 column 16"},
        RefusedBody{"AgentObjectOnSecondLine", Record::Lease, "{\n  \"agent_id\": {}\n}", 422,
                    kShape + "agent_id: invalid type: map, expected a string at line 2 column 14"},
        RefusedBody{"PlatformNumber", Record::Lease, R"({"agent_id":"a","platform":5})", 422,
                    kShape + "platform: invalid type: integer `5`, expected a string at line 1 column 28"},
        RefusedBody{"ArrayFormTooShort", Record::Lease, R"(["a"])", 422,
                    kShape + "invalid length 1, expected struct LeaseRequest with 3 elements at line 1 column 5"},
        RefusedBody{"ArrayFormEmpty", Record::Lease, "[]", 422,
                    kShape + "invalid length 0, expected struct LeaseRequest with 3 elements at line 1 column 2"},
        RefusedBody{"ArrayFormTooLong", Record::Lease, R"(["a",null,null,1])", 400,
                    kSyntax + "trailing characters at line 1 column 16"},
        RefusedBody{"ArrayFormWrongElement", Record::Lease, R"(["a",null,"x"])", 422,
                    kShape + "[2]: invalid type: string \"x\", expected u64 at line 1 column 13"},
        RefusedBody{"NullBody", Record::Lease, "null", 422,
                    kShape + "invalid type: null, expected struct LeaseRequest at line 1 column 4"},
        RefusedBody{"StringBody", Record::Lease, R"("x")", 422,
                    kShape + "invalid type: string \"x\", expected struct LeaseRequest at line 1 column 3"},
        RefusedBody{"EmptyBody", Record::Lease, "", 400, kSyntax + "EOF while parsing a value at line 1 column 0"},
        RefusedBody{"NotJson", Record::Lease, "agent=a", 400, kSyntax + "expected value at line 1 column 1"},
        RefusedBody{"TruncatedObject", Record::Lease, R"({"agent_id":"a")", 400,
                    kSyntax + "EOF while parsing an object at line 1 column 15"},
        RefusedBody{"TruncatedString", Record::Lease, R"({"agent_id":"a)", 400,
                    kSyntax + "agent_id: EOF while parsing a string at line 1 column 14"},
        RefusedBody{"TruncatedArray", Record::Lease, "[", 400, kSyntax + "EOF while parsing a list at line 1 column 1"},
        RefusedBody{"TrailingCharacters", Record::Lease, R"({"agent_id":"a"} x)", 400,
                    kSyntax + "trailing characters at line 1 column 18"},
        RefusedBody{"TwoValues", Record::Lease, "{\"agent_id\":\"a\"}\n{}", 400,
                    kSyntax + "trailing characters at line 2 column 1"},
        RefusedBody{"MissingColon", Record::Lease, R"({"agent_id" "a"})", 400,
                    kSyntax + "expected `:` at line 1 column 13"},
        RefusedBody{"TrailingComma", Record::Lease, R"({"agent_id":"a",})", 400,
                    kSyntax + "trailing comma at line 1 column 17"},
        RefusedBody{"MissingComma", Record::Lease, R"({"agent_id":"a" "platform":null})", 400,
                    kSyntax + "expected `,` or `}` at line 1 column 17"},
        RefusedBody{"KeyNotString", Record::Lease, R"({1:2})", 400, kSyntax + "key must be a string at line 1 column 2"},
        RefusedBody{"BrokenLiteral", Record::Lease, R"({"agent_id":tru})", 400,
                    kSyntax + "agent_id: expected ident at line 1 column 16"},
        RefusedBody{"BadEscape", Record::Lease, R"({"agent_id":"\x"})", 400,
                    kSyntax + "agent_id: invalid escape at line 1 column 15"},
        RefusedBody{"LoneHighSurrogate", Record::Lease, R"({"agent_id":"\ud800"})", 400,
                    kSyntax + "agent_id: unexpected end of hex escape at line 1 column 20"},
        RefusedBody{"LoneLowSurrogate", Record::Lease, R"({"agent_id":"\udc00"})", 400,
                    kSyntax + "agent_id: lone leading surrogate in hex escape at line 1 column 19"},
        RefusedBody{"RawControlCharacter", Record::Lease, "{\"agent_id\":\"a\tb\"}", 400,
                    kSyntax + "agent_id: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                              "column 15"},
        RefusedBody{"InvalidUtf8InMember", Record::Lease, "{\"agent_id\":\"\xff\"}", 400,
                    kSyntax + "agent_id: invalid unicode code point at line 1 column 15"},
        RefusedBody{"InvalidUtf8InSkippedMember", Record::Lease, "{\"agent_id\":\"a\",\"x\":[\"\xc3(\"]}", 400,
                    kSyntax + "x: invalid unicode code point at line 1 column 25"},
        // Past the first eight bytes of a string (read a word at a time while nothing stands out).
        RefusedBody{"ControlCharacterInALongString", Record::Lease, "{\"agent_id\":\"abcdefghij\x01k\"}", 400,
                    kSyntax + "agent_id: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                              "column 24"},
        RefusedBody{"InvalidUtf8InALongString", Record::Lease, "{\"agent_id\":\"abcdefghijklmnop\xe9q\"}", 400,
                    kSyntax + "agent_id: invalid unicode code point at line 1 column 32"},
        RefusedBody{"InvalidUtf8InKey", Record::Lease, "{\"\xed\xa0\x80\":1}", 400,
                    kSyntax + "invalid unicode code point at line 1 column 6"},
        RefusedBody{"MalformedSkippedMember", Record::Lease, R"({"agent_id":"a","x":[1,]})", 400,
                    kSyntax + "x: expected value at line 1 column 24"},
        RefusedBody{"MalformedSkippedObject", Record::Lease, R"({"agent_id":"a","x":{"k" 1}})", 400,
                    kSyntax + "x: expected `:` at line 1 column 26"}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing member is reported at the column of the closing brace:
// {"command":"c","positionals":[]} is 32 bytes, so flags is named at column 32. With both command
// and flags absent, command is the one named. A refused null is located at its last byte (column
// 44, since kCmdHead is 31 bytes), while a refused array is located just before its opening
// bracket (column 40, the colon). Errors inside flags name the full path, such as flags.a.b[0].
// Unlike the object form, the array form needs the session slot, so three elements are a wrong
// length.
INSTANTIATE_TEST_SUITE_P(
    Command, RefusedBodies,
    ::testing::Values(
        RefusedBody{"EmptyObject", Record::Command, "{}", 422, kShape + "missing field `command` at line 1 column 2"},
        RefusedBody{"MissingFlags", Record::Command, R"({"command":"c","positionals":[]})", 422,
                    kShape + "missing field `flags` at line 1 column 32"},
        RefusedBody{"MissingCommandAndFlagsNamesCommand", Record::Command, R"({"positionals":[]})", 422,
                    kShape + "missing field `command` at line 1 column 18"},
        RefusedBody{"FlagsNull", Record::Command, kCmdHead + R"(,"flags":null})", 422,
                    kShape + "flags: invalid type: null, expected a map at line 1 column 44"},
        RefusedBody{"FlagsArray", Record::Command, kCmdHead + R"(,"flags":[]})", 422,
                    kShape + "flags: invalid type: sequence, expected a map at line 1 column 40"},
        RefusedBody{"PositionalNumber", Record::Command, R"({"command":"c","positionals":["a",5],"flags":{}})", 422,
                    kShape + "positionals[1]: invalid type: integer `5`, expected a string at line 1 column 35"},
        RefusedBody{"PositionalsString", Record::Command, R"({"command":"c","positionals":"a","flags":{}})", 422,
                    kShape + "positionals: invalid type: string \"a\", expected a sequence at line 1 column 32"},
        RefusedBody{"PositionalsTrailingComma", Record::Command, R"({"command":"c","positionals":["a",],"flags":{}})",
                    400, kSyntax + "positionals: trailing comma at line 1 column 35"},
        RefusedBody{"SessionNumber", Record::Command, kCmdHead + R"(,"flags":{},"session":1})", 422,
                    kShape + "session: invalid type: integer `1`, expected a string at line 1 column 54"},
        RefusedBody{"FlagValueMalformed", Record::Command, kCmdHead + R"(,"flags":{"a":{"b":[nul]}}})", 400,
                    kSyntax + "flags.a.b[0]: expected ident at line 1 column 55"},
        RefusedBody{"FlagKeyNotString", Record::Command, kCmdHead + R"(,"flags":{"a":1,2:3}})", 400,
                    kSyntax + "flags: key must be a string at line 1 column 48"},
        RefusedBody{"ArrayFormNullFlags", Record::Command, R"(["c",[],null,null])", 422,
                    kShape + "[2]: invalid type: null, expected a map at line 1 column 12"},
        RefusedBody{"ArrayFormTooShort", Record::Command, R"(["c",[],{}])", 422,
                    kShape + "invalid length 3, expected struct CommandRequest with 4 elements at line 1 column 11"}),
    [](const auto& info) { return std::string(info.param.name); });

// Four spellings of one request must give agent-1 and no optional values: members omitted, members
// given as null, the array form with null slots, and the object surrounded by space, tab, CR and
// LF.
TEST(LeaseRequestDecoding, AgentAloneLeavesTheOptionalMembersNone) {
    for (const char* body : {R"({"agent_id":"agent-1"})", R"({"agent_id":"agent-1","platform":null,"duration_secs":null})",
                             R"(["agent-1",null,null])", " \t\r\n{ \"agent_id\" : \"agent-1\" } \n"}) {
        SCOPED_TRACE(body);
        auto lease = decode_lease_request(body);
        // The streamed error body is evaluated only when the assertion fails, so error() is not
        // read from a successful result.
        ASSERT_TRUE(lease.ok()) << lease.error().body;
        EXPECT_EQ(lease->agent_id, "agent-1");
        EXPECT_FALSE(lease->platform.has_value());
        EXPECT_FALSE(lease->duration_secs.has_value());
    }
}

// Member names match case-sensitively, so Agent_Id is an unknown member. Its 1e999 is skipped
// rather than refused as out of range, and no duplicate is reported. The skipped extra member
// holds a lone high-surrogate escape of the kind LoneHighSurrogate refuses inside agent_id. The
// largest u64 is accepted.
TEST(LeaseRequestDecoding, ReadsEveryMemberAndIgnoresUnknownOnes) {
    auto lease = decode_lease_request(
        R"({"extra":{"x":[1,-2.5e3,{"y":null}],"z":"\ud83d"},"agent_id":"a\u00e9\ud83d\ude00\n","platform":"ios",)"
        R"("duration_secs":18446744073709551615,"Agent_Id":1e999})");
    ASSERT_TRUE(lease.ok()) << lease.error().body;
    EXPECT_EQ(lease->agent_id, "a\xc3\xa9\xf0\x9f\x98\x80\n");
    EXPECT_EQ(lease->platform, "ios");
    EXPECT_EQ(lease->duration_secs, 18446744073709551615ULL);
}

// -0 has no fraction, so both forms read it as the integer 0, whereas -0.0 is refused as a float
// (DurationNegativeZeroWithFraction).
TEST(LeaseRequestDecoding, MinusZeroIsTheIntegerZero) {
    for (const char* body : {R"({"agent_id":"a","duration_secs":-0})", R"(["a",null,-0])"}) {
        auto lease = decode_lease_request(body);
        ASSERT_TRUE(lease.ok()) << lease.error().body;
        EXPECT_EQ(lease->duration_secs, 0u);
    }
}

// Past the eight-byte mark the string holds a two-byte non-ASCII sequence, an escaped quote and an
// escaped backslash. The word-at-a-time scan noted above must stop at each of these and resume
// without losing or repeating bytes.
TEST(LeaseRequestDecoding, LongStringsKeepEveryByteAroundEscapesAndNonAscii) {
    auto lease = decode_lease_request("{\"agent_id\":\"abcdefghij\xc3\xa9klmnopqrstu\\\"vwxyz0123456789\\\\\"}");
    ASSERT_TRUE(lease.ok()) << lease.error().body;
    EXPECT_EQ(lease->agent_id, "abcdefghij\xc3\xa9klmnopqrstu\"vwxyz0123456789\\");
}

// The escape decodes so that the key reads agent_id, and only the decoded key is compared, so the
// member is recognized.
TEST(LeaseRequestDecoding, KeysMatchAfterTheirEscapesAreDecoded) {
    auto lease = decode_lease_request(R"({"agent\u005fid":"a"})");
    ASSERT_TRUE(lease.ok()) << lease.error().body;
    EXPECT_EQ(lease->agent_id, "a");
}

// Nesting: the record is the first level; 127 levels are read, the 128th is refused.
std::string command_with_nested_flag(int levels) {
    // Example: levels 127 gives 125 nested arrays inside flags.a, so the outermost array is level
    // 3 and the innermost is level 127.
    const int arrays = levels - 2;  // the record and the flags object are the first two levels
    return kCmdHead + R"(,"flags":{"a":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}}";
}

// At exactly the limit, the body decodes and the outermost array is stored as flags.a.
TEST(CommandRequestDecoding, NestingOf127LevelsIsRead) {
    auto command = decode_command_request(command_with_nested_flag(127));
    ASSERT_TRUE(command.ok()) << command.error().body;
    EXPECT_TRUE(command->flags["a"].is_array());
}

TEST(CommandRequestDecoding, NestingOf128LevelsIsMalformed) {
    std::string body = command_with_nested_flag(128);
    auto command = decode_command_request(body);
    ASSERT_FALSE(command.ok());
    EXPECT_EQ(command.error().status, 400u);
    // The refusal comes while opening the 126th array, which sits inside 125 arrays, so the path
    // gets one [0] per enclosing array.
    std::string path = "flags.a";
    for (int i = 0; i < 125; ++i) path += "[0]";
    // The column is that of the 126th '['. kCmdHead is 31 bytes and the flags prefix is 14, so 45
    // + 126 = 171.
    const std::size_t column = kCmdHead.size() + std::string(R"(,"flags":{"a":)").size() + 126;
    EXPECT_EQ(command.error().body,
              kSyntax + path + ": recursion limit exceeded at line 1 column " + std::to_string(column));
}

// A skipped member nested 100000 levels, alternating arrays and single-key objects, decodes
// without a recursion-limit refusal, while nesting under flags is refused at level 128. The
// truncated copy ends right after an opening {"k":, so it fails with EOF while expecting a value,
// at the column of its last byte. Its path stops at the skipped member's name, x.
TEST(LeaseRequestDecoding, SkippedMemberIsCheckedAtAnyDepthWithoutRecursion) {
    const std::size_t depth = 100000;
    std::string head = R"({"agent_id":"a","x":)";
    std::string nested;
    // Even i opens an array; odd i opens an object whose value is the next level.
    for (std::size_t i = 0; i < depth; ++i) nested += i % 2 ? R"({"k":)" : "[";
    std::string closing;
    // Closers are emitted in reverse order of i, so each one matches its opener.
    for (std::size_t i = depth; i-- > 0;) closing += i % 2 ? "}" : "]";

    auto lease = decode_lease_request(head + nested + "0" + closing + "}");
    ASSERT_TRUE(lease.ok()) << lease.error().body;
    EXPECT_EQ(lease->agent_id, "a");

    auto truncated = decode_lease_request(head + nested);
    ASSERT_FALSE(truncated.ok());
    EXPECT_EQ(truncated.error().body, kSyntax + "x: EOF while parsing a value at line 1 column " +
                                          std::to_string(head.size() + nested.size()));
}

// Members come in the reverse of the array form's order. The expected dump lists a before b
// although the body gives b first, so flags does not keep input order when dumped.
TEST(CommandRequestDecoding, ReadsEveryMember) {
    auto command = decode_command_request(
        R"({"session":"s","flags":{"b":"x","a":[true,null]},"positionals":["p1","p 2"],"command":"tap"})");
    ASSERT_TRUE(command.ok()) << command.error().body;
    EXPECT_EQ(command->command, "tap");
    EXPECT_EQ(command->positionals, (std::vector<std::string>{"p1", "p 2"}));
    EXPECT_EQ(command->flags.dump(), R"({"a":[true,null],"b":"x"})");
    EXPECT_EQ(command->session, "s");
}

// The array form with empty positionals, an empty flags object and a null session slot; flags
// stays an empty object, not null.
TEST(CommandRequestDecoding, ArrayFormAndEmptyMembers) {
    auto command = decode_command_request(R"(["press",[],{},null])");
    ASSERT_TRUE(command.ok()) << command.error().body;
    EXPECT_EQ(command->command, "press");
    EXPECT_TRUE(command->positionals.empty());
    EXPECT_TRUE(command->flags.is_object());
    EXPECT_TRUE(command->flags.empty());
    EXPECT_FALSE(command->session.has_value());
}

// Inside flags a repeated key is not refused: the later value replaces the earlier one even when
// its type differs. A repeated top-level member is refused instead (DuplicateEvenWhenEqual).
TEST(CommandRequestDecoding, LaterDuplicateFlagWins) {
    auto command = decode_command_request(kCmdHead + R"(,"flags":{"k":1,"k":{"deep":2}}})");
    ASSERT_TRUE(command.ok()) << command.error().body;
    EXPECT_EQ(command->flags.dump(), R"({"k":{"deep":2}})");
}

// Integers from 0 to 2^64-1 stay unsigned, -0 included, and negative integers down to INT64_MIN
// stay signed. A number outside those ranges, or written with a decimal point or exponent, becomes
// a float, and such floats dump with a fraction, so 1e2 dumps as 100.0.
TEST(CommandRequestDecoding, FlagNumbersKeepTheirKind) {
    auto command = decode_command_request(
        kCmdHead + R"(,"flags":{"u64max":18446744073709551615,"above":18446744073709551616,"neg":-5,)"
                   R"("i64min":-9223372036854775808,"below":-9223372036854775809,"negzero":-0,)"
                   R"("exp":1e2,"float":2.0,"frac":0.1,"zero":0}})");
    ASSERT_TRUE(command.ok()) << command.error().body;
    const auto& flags = command->flags;
    EXPECT_TRUE(flags["u64max"].is_number_unsigned());
    EXPECT_EQ(flags["u64max"].get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_TRUE(flags["above"].is_number_float());
    EXPECT_TRUE(flags["neg"].is_number_integer() && !flags["neg"].is_number_unsigned());
    EXPECT_EQ(flags["neg"].get<std::int64_t>(), -5);
    EXPECT_EQ(flags["i64min"].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(flags["below"].is_number_float());
    EXPECT_TRUE(flags["negzero"].is_number_unsigned());
    EXPECT_EQ(flags["negzero"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(flags["exp"].is_number_float());
    EXPECT_TRUE(flags["zero"].is_number_unsigned());
    EXPECT_EQ(flags["float"].dump(), "2.0");
    EXPECT_EQ(flags["exp"].dump(), "100.0");
    EXPECT_EQ(flags["frac"].dump(), "0.1");
}

// A session given as null counts as absent; only a string value sets it.
TEST(CommandRequestDecoding, SessionAbsentNullOrText) {
    for (std::string tail : {std::string("}"), std::string(R"(,"session":null})"), std::string(R"(,"session":"x"})")}) {
        auto command = decode_command_request(kCmdHead + R"(,"flags":{})" + tail);
        ASSERT_TRUE(command.ok()) << command.error().body;
        EXPECT_EQ(command->session.has_value(), tail.find("\"x\"") != std::string::npos);
    }
}

// Type and subtype match in any case, a +json suffix on another subtype counts, and parameters
// after ';' are allowed, even an empty list.
TEST(JsonContentType, JsonTypesWithParametersInAnyCase) {
    for (const char* value : {"application/json", "application/json; charset=utf-8", "APPLICATION/JSON",
                              "Application/Json;charset=\"utf-8\"", "application/vnd.api+json",
                              "application/problem+JSON; charset=UTF-8", "application/json;"}) {
        EXPECT_TRUE(is_json_content_type(value)) << value;
    }
}

// Refused: an empty value or a missing part, lookalike subtypes, a bare +json subtype, a parameter
// without '=', an unterminated quoted value, control or non-ASCII bytes, a wildcard, and leading
// whitespace.
TEST(JsonContentType, OtherOrUnreadableTypes) {
    for (const char* value : {"", "text/plain", "text/json", "application", "application/", "/json",
                              "application/jsonx", "application/x-json", "application/+json", "application/json; charset",
                              "application/json; charset=\"utf-8", "application/json\x01", "application/json\xff",
                              "*/*", " application/json"}) {
        EXPECT_FALSE(is_json_content_type(value)) << value;
    }
}

// token is nullopt when no token pair appears. It is an empty string when the name appears with an
// empty or absent value.
struct QueryCase {
    const char* query;
    std::optional<std::string> token;
};

// Pairs split on '&', with empty pairs skipped, and on the first '=' only. Names are
// percent-decoded before the case-sensitive match, and values are also plus-decoded. Malformed
// escapes such as %zz or a trailing %4 are kept as typed. The invalid byte from %ff is replaced by
// the three bytes shown, while the valid %C3%A9 pair passes through.
TEST(TokenQueryDecoding, FormDecodedTokenOrNone) {
    const QueryCase cases[] = {
        {"", std::nullopt},
        {"token=abc", "abc"},
        {"token=", ""},
        {"token", ""},
        {"Token=x", std::nullopt},
        {"token=a%2Bb+c", "a+b c"},
        {"x=1&token=t&y", "t"},
        {"&&token=v&", "v"},
        {"tok%65n=v", "v"},
        {"token=a=b", "a=b"},
        {"token=%zz%4", "%zz%4"},
        {"token=%ff%C3%A9", "\xef\xbf\xbd\xc3\xa9"},
    };
    for (const auto& c : cases) {
        auto query = decode_token_query(c.query);
        ASSERT_TRUE(query.ok()) << c.query;
        EXPECT_EQ(query->token, c.token) << c.query;
    }
}

// A second token is refused even with an equal value, when its name only matches after decoding,
// or when neither pair has a value.
TEST(TokenQueryDecoding, TokenTwiceIsRefusedEvenWhenEqual) {
    for (const char* raw : {"token=a&token=a", "token=a&tok%65n=b", "token&token"}) {
        auto query = decode_token_query(raw);
        ASSERT_FALSE(query.ok()) << raw;
        EXPECT_EQ(query.error().status, 400u);
        EXPECT_EQ(query.error().body, "Failed to deserialize query string: duplicate field `token`");
    }
}

}  // namespace
}  // namespace tw::proxy
