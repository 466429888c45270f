// Compact JSON text by the one writing rule of both programs: no white space; strings with the
// short escapes (\" \\ \b \f \n \r \t), other control characters as \u00xx, everything else as
// UTF-8 (invalid sequences replaced by U+FFFD); integers in decimal; other numbers in the
// shortest form that reads back to the same double (`shortest_double_text`); objects in the
// order their JSON type keeps them. The walk keeps its open containers on a heap stack, so
// depth costs memory, never the call stack.
#pragma once

#include <charconv>
#include <cstdint>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw {

// The shortest digits that read back to the same double (std::to_chars), laid out as
// "1.5", "60.0", "0.0001", "-0.0" for magnitudes from 1e-5 up to below 1e16, and as "1e300",
// "1e-7", "1.5e-7" outside that range: no plus sign, no leading zeros in the exponent.
// Not-finite values have no JSON form; they give "null".
std::string shortest_double_text(double value);

// Appends `text` as a JSON string literal, quotation marks included.
void append_json_string(std::string& out, std::string_view text);

template <class Json>
void append_json(std::string& out, const Json& root) {
    struct Open {
        const Json* container;
        typename Json::const_iterator next;
    };
    std::vector<Open> open;
    const Json* value = &root;
    while (true) {
        if (value) {
            switch (value->type()) {
                case nlohmann::json::value_t::object:
                    out += '{';
                    open.push_back({value, value->cbegin()});
                    break;
                case nlohmann::json::value_t::array:
                    out += '[';
                    open.push_back({value, value->cbegin()});
                    break;
                case nlohmann::json::value_t::string:
                    append_json_string(out, value->template get_ref<const typename Json::string_t&>());
                    break;
                case nlohmann::json::value_t::boolean:
                    out += value->template get<bool>() ? "true" : "false";
                    break;
                case nlohmann::json::value_t::number_integer:
                case nlohmann::json::value_t::number_unsigned: {
                    char digits[24];
                    auto end = value->is_number_unsigned()
                                   ? std::to_chars(digits, digits + sizeof digits,
                                                   value->template get<std::uint64_t>()).ptr
                                   : std::to_chars(digits, digits + sizeof digits,
                                                   value->template get<std::int64_t>()).ptr;
                    out.append(digits, end);
                    break;
                }
                case nlohmann::json::value_t::number_float:
                    out += shortest_double_text(value->template get<double>());
                    break;
                default:  // null, and the kinds JSON text cannot hold
                    out += "null";
                    break;
            }
            value = nullptr;
        }
        if (open.empty()) return;
        Open& top = open.back();
        if (top.next == top.container->cend()) {
            out += top.container->is_object() ? '}' : ']';
            open.pop_back();
            continue;
        }
        if (top.next != top.container->cbegin()) out += ',';
        if (top.container->is_object()) {
            append_json_string(out, top.next.key());
            out += ':';
        }
        value = &*top.next;
        ++top.next;
    }
}

template <class Json>
std::string json_compact(const Json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

}  // namespace tw
