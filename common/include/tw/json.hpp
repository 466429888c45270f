// JSON reading and writing: one reader that bounds nesting while it reads, and one
// writer for every JSON text the program sends or shows.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tw/result.hpp"

namespace tw::json {

// Arrays and objects may nest this many levels deep, the value itself being the first level.
// Anything deeper is refused while it is read, before any of it is built, so reading takes memory in
// proportion to the text and every later walk over a value (copy, compare, write) stays shallow.
inline constexpr std::size_t max_depth = 127;

// The reason parse() gives for a value too large for the memory there is.
inline constexpr std::string_view no_memory_reason = "not enough memory for the value";

// Reads one JSON text (white space around it allowed; a NUL byte anywhere and a leading byte order
// mark are not). Objects keep their keys in byte order, a key given twice keeps its last value. The
// error is the reader's reason, for logs; a value too large for the memory there is gives an error
// too (no_memory_reason), after what was built of it has been dismantled.
tw::Result<nlohmann::json, std::string> parse(std::string_view text);

// A value that is to hold members starts as nlohmann::json::object(), never as null filled by `[]`.
// (The installed library's `[]` on null marked the value an object before it allocated the object's map,
// and a value whose map could not be allocated crashed in its destructor; the build now makes the map
// first: cmake/nlohmann_json_nothrow_destroy.cmake.)

// Empties `value` bottom-up, leaving null, without taking any memory. The library's own teardown of a
// container first reserves room for all its children, inside a destructor that cannot fail: with no
// memory left that ends the process. A large tree is dismantled with this before it is dropped.
void dismantle(nlohmann::json& value) noexcept;

// Dismantles a value when it goes out of scope, also while an exception unwinds the scope. Declare it
// after the value it guards.
class DismantleOnExit {
public:
    explicit DismantleOnExit(nlohmann::json& value) : value_(value) {}
    ~DismantleOnExit() { dismantle(value_); }
    DismantleOnExit(const DismantleOnExit&) = delete;
    DismantleOnExit& operator=(const DismantleOnExit&) = delete;

private:
    nlohmann::json& value_;
};

// Writes a value as compact JSON (indent < 0) or pretty JSON with `indent` blanks per level: strings
// escaped as JSON requires and characters beyond ASCII as UTF-8; integers in decimal; other numbers in
// the shortest form that reads back to the same value (see float_text), null when they are not
// finite. Nesting costs heap memory, never the call stack.
std::string write(const nlohmann::json& value, int indent = -1);
std::string write(const nlohmann::ordered_json& value, int indent = -1);

// A JSON string whose contents are the text that write(value, indent) gives, with `prefix` before it
// and `suffix` after it, built in one buffer of exactly the needed size: that text itself is never
// held, so a large value embedded in a reply costs the reply and nothing more.
std::string write_quoted(const nlohmann::json& value, int indent, std::string_view prefix = {},
                         std::string_view suffix = {});

// The text of a floating-point number as write() gives it: the shortest digits that read back to the
// same double, laid out as "1.5", "60.0", "0.0001", "-0.0" for magnitudes from 1e-5 up to below 1e16,
// and as "1e300", "1e-7", "1.5e-7" outside that range (no plus sign, no leading zeros in the exponent).
std::string float_text(double value);

}  // namespace tw::json
