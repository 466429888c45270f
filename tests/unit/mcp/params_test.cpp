// Parameter records, input schemas and decoding (Parts 3.101, 3.102, 3.103).
#include <gtest/gtest.h>

#include "params/records.hpp"

using namespace tw::params;
using nlohmann::json;

namespace {

template <class R>
std::string decode_error(const std::string& arguments_text) {
    auto result = parse_tool_params<R>(json::parse(arguments_text));
    EXPECT_FALSE(result.ok()) << arguments_text;
    return result.ok() ? std::string() : result.error();
}

template <class R>
R decode_ok(const std::string& arguments_text) {
    auto result = parse_tool_params<R>(json::parse(arguments_text));
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
    return result.ok() ? *result : R{};
}

const std::string prefix = "failed to deserialize parameters: ";

}  // namespace

TEST(McpRecords, TwentyEightRecordsFortyFourFields) {
    EXPECT_EQ(all_records().size(), 28u);
    std::size_t fields = 0;
    for (const auto& record : all_records()) fields += record.schema()->at("properties").size();
    EXPECT_EQ(fields, 44u);
}

// Compares the whole compact schema byte for byte. Keys come out sorted, no "required" member
// appears because every field has a default, and the optional device is typed ["string","null"]
// with a null default.
TEST(McpSchemas, BootParamsExact) {
    std::string expected =
        R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"device":{"default":null,)"
        R"("description":"Device name (optional, e.g. \"iPhone 16\", \"Apple TV 4K\").","type":["string","null"]},)"
        R"("headless":{"default":false,"description":"Run headless (no GUI window). Android only.","type":"boolean"},)"
        R"("platform":{"default":"ios","description":"Platform: \"ios\", \"android\", \"apple\" (iOS/tvOS), or omit for auto-detect.\nUse \"apple\" for tvOS devices.","type":"string"}},)"
        R"("title":"BootParams","type":"object"})";
    // dump() with no indent gives compact text, so any change to whitespace, key order or wording
    // fails this check.
    EXPECT_EQ(tool_input_schema<BootParams>()->dump(), expected);
}

// Unsigned fields carry "format":"uint64" and "minimum":0. Their defaults are written as the
// integers 10 and 50, never as 10.0 or 50.0.
TEST(McpSchemas, WaitParamsIntegersWithoutFraction) {
    std::string expected =
        R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"target":{"description":"What to wait for: element ID, or a condition.","type":"string"},)"
        R"("timeout":{"default":10,"description":"Timeout in seconds.","format":"uint64","minimum":0,"type":"integer"}},)"
        R"("required":["target"],"title":"WaitParams","type":"object"})";
    EXPECT_EQ(tool_input_schema<WaitParams>()->dump(), expected);
    // This is only a substring check: the limit property of NetworkDumpParams must begin with an
    // integer default of 50.
    EXPECT_NE(tool_input_schema<NetworkDumpParams>()->dump().find(R"("limit":{"default":50,)"), std::string::npos);
}

// The first loop requires the four all-default records to omit "required" entirely. The second
// loop requires that wherever "required" is present it lists at least one name, so no schema
// carries an empty array.
TEST(McpSchemas, RequiredMemberOnlyWhenNeeded) {
    for (auto* name : {"BootParams", "CloseAppParams", "LeaseAllocateParams", "NetworkDumpParams"}) {
        for (const auto& record : all_records()) {
            if (record.name == name) {
                EXPECT_FALSE(record.schema()->contains("required")) << name;
            }
        }
    }
    for (const auto& record : all_records()) {
        if (record.schema()->contains("required")) {
            EXPECT_FALSE(record.schema()->at("required").empty());
        }
    }
}

// CloseAppParams.app has no "default" member at all, while the four other optional texts checked
// below keep an explicit "default": null. That difference is part of the expected output.
TEST(McpSchemas, CloseAppHasNoDefault) {
    auto schema = *tool_input_schema<CloseAppParams>();
    EXPECT_EQ(schema["properties"]["app"].dump(),
              R"({"description":"Bundle ID to close. Omit to close the foreground app.","type":["string","null"]})");
    for (auto [schema_of, key] : {std::pair{tool_input_schema<EnsureSimulatorParams>(), "runtime"},
                                  std::pair{tool_input_schema<SettingsParams>(), "permission"},
                                  std::pair{tool_input_schema<TriggerAppEventParams>(), "payload"},
                                  std::pair{tool_input_schema<BootParams>(), "device"}}) {
        // .at() throws when "default" is absent, so each case checks that the key exists as well
        // as that it is null.
        EXPECT_TRUE(schema_of->at("properties").at(key).at("default").is_null()) << key;
    }
}

// "required" follows field declaration order (source before destination, setting before value),
// while "properties" are serialized in byte order of key. The find positions compare where each
// key first appears in the dump.
TEST(McpSchemas, RequiredInDeclarationOrderPropertiesInByteOrder) {
    auto push = tool_input_schema<PushParams>()->dump();
    EXPECT_NE(push.find(R"("required":["source","destination"])"), std::string::npos);
    EXPECT_LT(push.find(R"("destination":{)"), push.find(R"("source":{)"));
    auto settings = tool_input_schema<SettingsParams>()->dump();
    EXPECT_NE(settings.find(R"("required":["setting","value"])"), std::string::npos);
    EXPECT_LT(settings.find(R"("permission":{)"), settings.find(R"("setting":{)"));
    EXPECT_LT(settings.find(R"("setting":{)"), settings.find(R"("value":{)"));
}

// The schema is built once and cached, so two calls return the same pointer. The empty schema has
// no "$schema" or "title" member; the tools tests count tools whose schema dumps to this exact
// text.
TEST(McpSchemas, BuiltOnceAndShared) {
    EXPECT_EQ(tool_input_schema<InstallAppParams>().get(), tool_input_schema<InstallAppParams>().get());
    EXPECT_EQ(empty_input_schema()->dump(), R"({"properties":{},"type":"object"})");
}

// For every record, absent arguments, JSON null and an empty object must all decode the same way.
// Only the four all-default records succeed. The rest fail with a missing-field message, and that
// message is identical for absent and null.
TEST(McpDecode, EmptyArgumentsSucceedForFourRecords) {
    for (const auto& record : all_records()) {
        auto absent = record.decode(std::nullopt);
        auto null = record.decode(json(nullptr));
        auto empty = record.decode(json::object());
        EXPECT_EQ(absent.ok(), null.ok());
        EXPECT_EQ(absent.ok(), empty.ok());
        std::string name(record.name);
        bool expected_ok = name == "BootParams" || name == "CloseAppParams" || name == "LeaseAllocateParams" ||
                           name == "NetworkDumpParams";
        EXPECT_EQ(absent.ok(), expected_ok) << name;
        if (!absent.ok()) {
            EXPECT_EQ(absent.error(), null.error());
            // rfind(text, 0) returns 0 only when the error starts with text, so this is a prefix
            // test that leaves the field name free.
            EXPECT_EQ(absent.error().rfind(prefix + "missing field `", 0), 0u) << absent.error();
        }
    }
    // Defaults filled from "{}": BootParams gets platform "ios", no device and headless false.
    // NetworkDumpParams gets limit 50 and detail "summary".
    auto boot = decode_ok<BootParams>("{}");
    EXPECT_EQ(boot.platform, "ios");
    EXPECT_FALSE(boot.device);
    EXPECT_FALSE(boot.headless);
    auto dump = decode_ok<NetworkDumpParams>("{}");
    EXPECT_EQ(dump.limit, 50u);
    EXPECT_EQ(dump.detail, "summary");
    EXPECT_EQ(decode_ok<LeaseAllocateParams>("{}").platform, "ios");
    EXPECT_FALSE(decode_ok<CloseAppParams>("{}").app);
}

// With several required fields missing, only the first in declaration order is named. For example,
// GetParams given only property reports target.
TEST(McpDecode, FirstDeclaredMissingFieldIsNamed) {
    EXPECT_EQ(decode_error<GetParams>("{}"), prefix + "missing field `property`");
    EXPECT_EQ(decode_error<IsParams>("{}"), prefix + "missing field `condition`");
    EXPECT_EQ(decode_error<PushParams>("{}"), prefix + "missing field `source`");
    EXPECT_EQ(decode_error<SettingsParams>("{}"), prefix + "missing field `setting`");
    EXPECT_EQ(decode_error<InstallAppParams>("{}"), prefix + "missing field `app`");
    EXPECT_EQ(decode_error<OpenAppParams>("{}"), prefix + "missing field `app`");
    EXPECT_EQ(decode_error<FillParams>("{}"), prefix + "missing field `target`");
    EXPECT_EQ(decode_error<GetParams>(R"({"property":"text"})"), prefix + "missing field `target`");
}

// A present key with a wrong type is reported before any missing required key. IsParams with
// target 5 fails on the type even though condition is absent.
TEST(McpDecode, TypeErrorBeforeMissingField) {
    EXPECT_EQ(decode_error<IsParams>(R"({"target":5})"), prefix + "invalid type: integer `5`, expected a string");
    // Keys are visited in byte order: target before text.
    EXPECT_EQ(decode_error<FillParams>(R"({"text":1,"target":2})"), prefix + "invalid type: integer `2`, expected a string");
}

// For the non-optional platform string, null is a type error even though the field has a default.
// Optional texts take null as absent and keep "" as a present, empty value.
TEST(McpDecode, NullsAndOptionalTexts) {
    EXPECT_EQ(decode_error<BootParams>(R"({"platform":null})"), prefix + "invalid type: null, expected a string");
    EXPECT_FALSE(decode_ok<BootParams>(R"({"device":null})").device);
    EXPECT_EQ(decode_ok<BootParams>(R"({"device":""})").device, std::optional<std::string>(""));
    EXPECT_FALSE(decode_ok<CloseAppParams>(R"({"app":null})").app);
    EXPECT_EQ(decode_ok<CloseAppParams>(R"({"app":"com.x"})").app, std::optional<std::string>("com.x"));
    EXPECT_EQ(decode_error<CloseAppParams>(R"({"app":3})"), prefix + "invalid type: integer `3`, expected a string");
}

// u64 fields accept only JSON integers. Both 10.0 and 1e1 are floats and are shown as 10.0. A
// negative integer gives "invalid value", and any other JSON kind gives "invalid type" naming that
// kind. The largest value, 18446744073709551615, is accepted exactly.
TEST(McpDecode, UnsignedIntegers) {
    EXPECT_EQ(decode_error<WaitParams>(R"({"target":"x","timeout":10.0})"),
              prefix + "invalid type: floating point `10.0`, expected u64");
    EXPECT_EQ(decode_error<WaitParams>(R"({"target":"x","timeout":1e1})"),
              prefix + "invalid type: floating point `10.0`, expected u64");
    EXPECT_EQ(decode_error<WaitParams>(R"({"target":"x","timeout":2.5})"),
              prefix + "invalid type: floating point `2.5`, expected u64");
    EXPECT_EQ(decode_ok<WaitParams>(R"({"target":"x","timeout":10})").timeout, 10u);
    EXPECT_EQ(decode_ok<WaitParams>(R"({"target":"x"})").timeout, 10u);
    EXPECT_EQ(decode_error<NetworkDumpParams>(R"({"limit":-1})"), prefix + "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(decode_error<NetworkDumpParams>(R"({"limit":"10"})"), prefix + "invalid type: string \"10\", expected u64");
    EXPECT_EQ(decode_ok<NetworkDumpParams>(R"({"limit":0})").limit, 0u);
    // "-0" parses as the integer zero, so it is accepted, while "-0.0" further down is a float and
    // is rejected.
    EXPECT_EQ(decode_ok<NetworkDumpParams>(R"({"limit":-0})").limit, 0u);  // the integer zero, written with a sign
    EXPECT_EQ(decode_ok<WaitParams>(R"({"target":"x","timeout":-0})").timeout, 0u);
    EXPECT_EQ(decode_error<WaitParams>(R"({"target":"x","timeout":-0.0})"),
              prefix + "invalid type: floating point `-0.0`, expected u64");
    EXPECT_EQ(decode_ok<NetworkDumpParams>(R"({"limit":18446744073709551615})").limit, 18446744073709551615ull);
    EXPECT_EQ(decode_error<NetworkDumpParams>(R"({"limit":true})"), prefix + "invalid type: boolean `true`, expected u64");
    EXPECT_EQ(decode_error<NetworkDumpParams>(R"({"limit":[]})"), prefix + "invalid type: sequence, expected u64");
    EXPECT_EQ(decode_error<NetworkDumpParams>(R"({"limit":{}})"), prefix + "invalid type: map, expected u64");
}

// Booleans accept only true and false. Both the string "true" and the integer 1 are type errors.
TEST(McpDecode, Booleans) {
    EXPECT_EQ(decode_error<BootParams>(R"({"headless":"true"})"),
              prefix + "invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(decode_error<BootParams>(R"({"headless":1})"), prefix + "invalid type: integer `1`, expected a boolean");
    EXPECT_TRUE(decode_ok<BootParams>(R"({"headless":true})").headless);
    EXPECT_TRUE(decode_ok<ReplayParams>(R"({"path":"a.tw","update":true})").update);
}

// Key matching is case-sensitive, so "Target" and "TARGET" leave target missing. Unknown keys are
// ignored whatever their value, an empty string is a valid target, and for a duplicated key the
// later value wins.
TEST(McpDecode, KeysAreExactAndExtraKeysIgnored) {
    EXPECT_EQ(decode_error<PressParams>(R"({"Target":"@e1"})"), prefix + "missing field `target`");
    EXPECT_EQ(decode_error<PressParams>(R"({"TARGET":"@e1"})"), prefix + "missing field `target`");
    EXPECT_EQ(decode_ok<PressParams>(R"({"target":"@e5","x":[1],"y":{"a":1},"z":null})").target, "@e5");
    EXPECT_EQ(decode_ok<PressParams>(R"({"target":""})").target, "");
    EXPECT_EQ(decode_ok<PressParams>(R"({"target":"a","target":"b"})").target, "b");
    auto settings = decode_ok<SettingsParams>(R"({"setting":"wifi","value":"on","permission":"camera"})");
    EXPECT_EQ(settings.permission, std::optional<std::string>("camera"));
}

// Strings echoed in messages are escaped. Quote, backslash, tab, newline and carriage return use
// backslash forms, and the NUL character is shown as \0.
TEST(McpDecode, StringValuesAreEscapedInMessages) {
    EXPECT_EQ(decode_error<WaitParams>(R"({"target":"x","timeout":"a\"b\\c\td\ne\rf\u0000g"})"),
              prefix + R"(invalid type: string "a\"b\\c\td\ne\rf\0g", expected u64)");
    // Combining (grapheme-extending) and non-printable characters are shown by code point; printable
    // characters of any script stand as they are.
    struct Case {
        // json_text is spliced unchanged into a JSON string literal, so its escapes are JSON
        // escapes. shown is the expected rendering inside the error message.
        std::string json_text, shown;
    } cases[] = {
        {R"(\u0007é\u0301)", R"(\u{7}é\u{301})"},
        {R"(a\u0a01)", R"(a\u{a01})"},           // Gurmukhi sign (grapheme-extending)
        {R"(\u0bcd)", R"(\u{bcd})"},             // Tamil virama (grapheme-extending)
        {R"(\u1b00x)", R"(\u{1b00}x)"},          // Balinese sign (grapheme-extending)
        {R"(\u0378)", R"(\u{378})"},             // unassigned
        {R"(\ue000\u00a0\u2028\u00ad)", R"(\u{e000}\u{a0}\u{2028}\u{ad})"},  // private use, separators, format
        {R"(Ωж中 \ud83d\ude00ſ)", "Ωж中 \U0001F600ſ"},  // printable letters and symbols, and the blank
    };
    // Each case is placed as the timeout value, so the string-versus-u64 type error echoes the
    // decoded text back.
    for (const auto& c : cases) {
        EXPECT_EQ(decode_error<WaitParams>(R"({"target":"x","timeout":")" + c.json_text + R"("})"),
                  prefix + "invalid type: string \"" + c.shown + "\", expected u64")
            << c.json_text;
    }
    // A negative float is a type error rather than an invalid value, and -5.0 keeps its fraction
    // digit in the message.
    EXPECT_EQ(decode_error<WaitParams>(R"({"target":"x","timeout":-5.0})"),
              prefix + "invalid type: floating point `-5.0`, expected u64");
}
