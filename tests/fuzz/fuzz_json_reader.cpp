// Fuzzes the one JSON reader (tw::json::parse) against an independent one, Boost.JSON with its strict
// default options and the same nesting bound: on every input both accept or both refuse, and when both
// accept they hold the same value.
//
// The value is compared by structure: the same kind, strings byte for byte, arrays element by element,
// objects by key (both keep the last value of a key given twice; ours sorts the keys, Boost.JSON keeps
// their first place). Numbers compare by value: integers exactly, whichever of the signed and unsigned
// kinds holds them (ours takes every non-negative integer as unsigned, Boost.JSON only those above
// INT64_MAX), and floating-point numbers within a few units in the last place (see below).
//
// Set aside, where the two readers' number rules differ by design and ours keeps its rule:
// - Boost.JSON reads a number too large for a double, such as 1e5211, as infinity; ours refuses it.
//   When Boost.JSON's value holds an infinity, ours must have refused the text, and nothing else is
//   compared.
// - Boost.JSON reads zero with an exponent too large for a double, such as 0e5211, as NaN; ours reads 0.
// - Boost.JSON refuses an exponent beyond its integer range, such as 0e78777602088808888887 or
//   1e-99999999999999999999, which ours reads as 0 (or refuses as too large). Such a text is not
//   compared at all.
// - Boost.JSON 1.81 does not always round a decimal number to the nearest double (2.2250738585072011e-308
//   becomes 2.2250738585072014e-308); ours does. Doubles may differ by a few units in the last place.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include "fuzz_require.hpp"
#include "tw/json.hpp"

namespace {

using tw::fuzz::require;
using Ours = nlohmann::json;
namespace bj = boost::json;

// How far apart two doubles of the same sign are, in units in the last place.
std::uint64_t ulp_distance(double a, double b) {
    std::int64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x > y ? static_cast<std::uint64_t>(x - y) : static_cast<std::uint64_t>(y - x);
}

bool same_double(double ours, double theirs) {
    if (ours == theirs) return true;  // also 0.0 and -0.0
    if (std::isnan(theirs)) return ours == 0.0;  // see above
    return std::signbit(ours) == std::signbit(theirs) && ulp_distance(ours, theirs) <= 4;
}

// An integer of either reader as a signed 128-bit number, or nothing for other kinds.
bool integer_of(const Ours& value, __int128& out) {
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return true;
    }
    if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
        return true;
    }
    return false;
}

bool integer_of(const bj::value& value, __int128& out) {
    if (value.is_uint64()) {
        out = value.get_uint64();
        return true;
    }
    if (value.is_int64()) {
        out = value.get_int64();
        return true;
    }
    return false;
}

bool same(const Ours& ours, const bj::value& theirs) {
    switch (ours.type()) {
        case Ours::value_t::null: return theirs.is_null();
        case Ours::value_t::boolean: return theirs.is_bool() && theirs.get_bool() == ours.get<bool>();
        case Ours::value_t::number_integer:
        case Ours::value_t::number_unsigned: {
            __int128 a = 0, b = 0;
            return integer_of(ours, a) && integer_of(theirs, b) && a == b;
        }
        case Ours::value_t::number_float:
            return theirs.is_double() && same_double(ours.get<double>(), theirs.get_double());
        case Ours::value_t::string: {
            if (!theirs.is_string()) return false;
            const bj::string& text = theirs.get_string();
            return ours.get_ref<const std::string&>() == std::string_view(text.data(), text.size());
        }
        case Ours::value_t::array: {
            if (!theirs.is_array()) return false;
            const bj::array& elements = theirs.get_array();
            if (elements.size() != ours.size()) return false;
            for (std::size_t i = 0; i < elements.size(); ++i) {
                if (!same(ours[i], elements[i])) return false;
            }
            return true;
        }
        case Ours::value_t::object: {
            if (!theirs.is_object()) return false;
            const bj::object& members = theirs.get_object();
            if (members.size() != ours.size()) return false;
            for (const auto& [key, value] : ours.items()) {
                const bj::value* other = members.if_contains(key);
                if (!other || !same(value, *other)) return false;
            }
            return true;
        }
        default: return false;  // binary and discarded values never come from JSON text
    }
}

bool holds_infinity(const bj::value& value) {
    switch (value.kind()) {
        case bj::kind::double_: return std::isinf(value.get_double());
        case bj::kind::array:
            for (const auto& element : value.get_array()) {
                if (holds_infinity(element)) return true;
            }
            return false;
        case bj::kind::object:
            for (const auto& member : value.get_object()) {
                if (holds_infinity(member.value())) return true;
            }
            return false;
        default: return false;
    }
}

bj::parse_options strict_options() {
    bj::parse_options options;  // no comments, no trailing commas, no invalid UTF-8
    options.max_depth = tw::json::max_depth;
    return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto ours = tw::json::parse(text);

    // Boost.JSON's parser, its stack and the values it builds live in buffers kept for the whole run:
    // the values of one input are dropped at once when the next one starts.
    static unsigned char parser_stack[16 * 1024];
    static unsigned char value_buffer[256 * 1024];
    static bj::parser parser(bj::storage_ptr(), strict_options(), parser_stack);
    static bj::monotonic_resource resource(value_buffer, sizeof value_buffer);
    parser.reset(&resource);  // first, while what the last input left is still valid
    resource.release();
    bj::error_code error;
    parser.write(text.data(), text.size(), error);
    if (error == bj::error::exponent_overflow) return 0;  // see above
    if (error) {
        require(!ours);
        return 0;
    }
    const bj::value theirs = parser.release();
    if (holds_infinity(theirs)) {  // see above
        require(!ours);
        return 0;
    }
    require(ours && same(*ours, theirs));
    return 0;
}
