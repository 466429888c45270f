// The JSON reader with its nesting bound and the one JSON writer of both programs.
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <optional>

#include <gtest/gtest.h>

#include "short_of_memory.hpp"
#include "tw/json.hpp"

using Json = nlohmann::json;
using namespace std::string_literals;

namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

using tw::test::ShortOfMemory;

}  // namespace

TEST(Json, NestingIsBoundedWhileReading) {
    struct Row {
        std::string text;
        bool accepted;
    };
    const std::string deep_object = [] {
        std::string text;
        for (std::size_t i = 0; i < tw::json::max_depth; ++i) text += R"({"a":)";
        return text + "1" + std::string(tw::json::max_depth, '}');
    }();
    const Row rows[] = {
        {nested_arrays(tw::json::max_depth), true},
        {nested_arrays(tw::json::max_depth + 1), false},
        {"[" + deep_object + "]", false},
        {deep_object, true},
        {nested_arrays(80000), false},
        {std::string(10'000'000, '['), false},  // refused at the bound, long before the end of the text
    };
    for (const auto& row : rows) {
        auto value = tw::json::parse(row.text);
        EXPECT_EQ(value.ok(), row.accepted) << row.text.substr(0, 40) << " (" << row.text.size() << " bytes)";
        if (!row.accepted) {
            EXPECT_NE(value.error().find("nested more than 127 levels"), std::string::npos);
        }
    }
}

// The library's reader, except that a NUL byte and a byte order mark are not JSON (the library reads
// a NUL byte as the end of the text and skips a byte order mark).
TEST(Json, ReadsLikeTheLibraryReader) {
    const std::string texts[] = {
        R"({"b":1,"a":[true,false,null],"c":{"x":"\u00e9\n"}})",
        R"( [1, -1, 18446744073709551615, -9223372036854775808, 1.5, 1e1, -0, "s"] )",
        R"({"k":1,"k":{"later":true}})",  // a repeated key keeps its last value
        R"(["\u0000"])",                   // an escaped NUL is JSON
    };
    for (const auto& text : texts) {
        auto value = tw::json::parse(text);
        ASSERT_TRUE(value.ok()) << text;
        EXPECT_EQ(*value, Json::parse(text)) << text;
    }
    for (const std::string& bad : {""s, "[1,]"s, "{} x"s, "\"\xff\""s, "[1"s, "nul"s, "{\"a\":1}\0garbage"s,
                                   "{}\n\0not json"s, "1\0"s, "\0"s, "[\"a\0b\"]"s, "\xEF\xBB\xBF{}"s,
                                   " \xEF\xBB\xBF{}"s}) {
        auto value = tw::json::parse(bad);
        EXPECT_FALSE(value.ok()) << testing::PrintToString(bad);
        if (!value.ok()) {
            EXPECT_NE(value.error().find("parse error"), std::string::npos) << value.error();
        }
    }
}

// Everything but floating-point numbers is written exactly as the library writes it.
TEST(Json, WritesLikeTheLibraryApartFromNumberForms) {
    const Json values[] = {
        Json::parse(R"({"b":[1,[2,{}],[]],"a":"é\n\t\"\\\u0001\u007f\b\f\r/","c":{"z":null,"y":true,"x":false}})"),
        Json::parse(R"([-9223372036854775808,18446744073709551615,0,-1])"),
        Json::object(),
        Json::array(),
        Json("text"),
        Json(nullptr),
    };
    for (const auto& value : values) {
        EXPECT_EQ(tw::json::write(value), value.dump());
        EXPECT_EQ(tw::json::write(value, 2), value.dump(2));
    }
    nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
    ordered["z"] = 1;
    ordered["a"] = nlohmann::ordered_json::array({"x"});
    EXPECT_EQ(tw::json::write(ordered), R"({"z":1,"a":["x"]})");
    EXPECT_EQ(tw::json::write(Json(std::string("a\xff" "b"))), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Json, FloatsInTheShortestFormThatReadsBack) {
    struct Row {
        double value;
        const char* text;
    };
    const Row rows[] = {
        {1e300, "1e300"},         {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},       {-2.5e-300, "-2.5e-300"},
        {-2.5e-5, "-0.000025"},   {1e-5, "0.00001"},
        {1e-6, "1e-6"},           {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},       {1e16, "1e16"},
        {1e15, "1000000000000000.0"}, {1e14, "100000000000000.0"},
        {10.0, "10.0"},           {100.0, "100.0"},
        {0.5, "0.5"},             {0.0001, "0.0001"},
        {0.1 + 0.2, "0.30000000000000004"}, {123.456, "123.456"},
        {0.0, "0.0"},             {-0.0, "-0.0"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(tw::json::float_text(row.value), row.text);
        EXPECT_EQ(Json::parse(tw::json::float_text(row.value)).get<double>(), row.value) << row.text;
    }
    EXPECT_EQ(tw::json::write(Json(std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(tw::json::write(Json::parse(R"({"a":[1e300,1e-07]})")), R"({"a":[1e300,1e-7]})");
}

TEST(Json, DeepValuesAreWrittenWithoutRecursion) {
    Json value = 1;
    for (int i = 0; i < 100000; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    EXPECT_EQ(tw::json::write(value), std::string(100000, '[') + "1" + std::string(100000, ']'));
    Json shallower = 1;
    for (int i = 0; i < 1000; ++i) shallower = Json::array({std::move(shallower), Json::object({{"k", i}})});
    EXPECT_EQ(tw::json::write(shallower, 2), shallower.dump(2));
}

namespace {

// Trees whose teardown by the library takes memory first: wide, deeper than the path dismantle()
// holds in place, and mixed.
struct Tree {
    const char* name;
    std::function<Json()> build;
};
const Tree trees[] = {
    {"100,000 small objects", [] {
         Json array = Json::array();
         for (int i = 0; i < 100'000; ++i) array.push_back({{"name", std::to_string(i)}, {"n", i}});
         return array;
     }},
    {"1,000 levels deep", [] {
         Json value = "bottom text, longer than a short string";
         for (int i = 0; i < 1000; ++i) value = Json{{"level", i}, {"next", std::move(value)}, {"list", {1, 2, 3}}};
         return value;
     }},
    {"a text alone", [] { return Json("a text longer than a short string"); }},
    {"empty containers", [] { return Json{{"a", Json::array()}, {"b", Json::object()}}; }},
};

}  // namespace

// A tree is dismantled without taking any memory.
TEST(Json, DismantledWithoutTakingMemory) {
    for (const auto& tree : trees) {
        SCOPED_TRACE(tree.name);
        Json value = tree.build();
        {
            ShortOfMemory none(1);
            tw::json::dismantle(value);
        }
        EXPECT_TRUE(value.is_null());
    }
}

// The library's own teardown, in a destructor, goes on without the memory it takes first: with none
// to be had, the process used to end.
TEST(Json, DestroyedWithoutMemoryToFlattenIt) {
    for (const auto& tree : trees) {
        SCOPED_TRACE(tree.name);
        std::optional<Json> value = tree.build();
        ShortOfMemory none(1);
        value.reset();
    }
}

// A null value that cannot become an object or an array (no memory for the container) is still destroyed
// as one: the library used to read through the container it never made.
TEST(Json, DestroyedAfterFailingToBecomeAContainer) {
    struct Row {
        const char* name;
        std::function<void()> fill;
    };
    const Row rows[] = {
        {"a member", [] { Json value; value["a"] = 1; }},
        {"an element", [] { Json value; value.push_back(1); }},
        {"a member of an ordered value", [] { nlohmann::ordered_json value; value["a"] = 1; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ShortOfMemory none(1);
        EXPECT_THROW(row.fill(), std::bad_alloc);
    }
}

// A value that runs out of memory while it is read gives an error; what was built of it is dismantled,
// not torn down by the library (which would take memory then). Rows: how much memory is short.
TEST(Json, ReadingBeyondTheMemoryGivesAnError) {
    std::string text = "[0";
    for (int i = 1; i < 100'000; ++i) {
        text += ',';
        text += std::to_string(i);
    }
    text += "]";
    for (std::size_t refused : {std::size_t{64} << 10, std::size_t{1} << 20}) {
        SCOPED_TRACE(refused);
        tw::Result<Json, std::string> read = Json();
        {
            ShortOfMemory short_of(refused);
            read = tw::json::parse(text);
        }
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), "not enough memory for the value");
    }
    EXPECT_TRUE(tw::json::parse(text).ok());
}
