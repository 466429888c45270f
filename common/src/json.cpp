#include "tw/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "tw/text.hpp"

namespace tw::json {
namespace {

using Json = nlohmann::json;

// Builds the value from the reader's events and stops the reading at the first level too deep.
class BoundedBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit BoundedBuilder(Json& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(number_integer_t value) { return put(value); }
    bool number_unsigned(number_unsigned_t value) { return put(value); }
    bool number_float(number_float_t value, const string_t&) { return put(value); }
    bool string(string_t& value) { return put(std::move(value)); }
    bool binary(binary_t& value) { return put(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool key(string_t& name) {
        member_ = &(*open_.back())[std::move(name)];  // a repeated key is overwritten by put()
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const Json::exception& fault) {
        error_ = fault.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // Places a value where the text has it and returns where it went.
    Json* place(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *member_ = std::move(value);
        return member_;
    }
    bool put(Json value) {
        place(std::move(value));
        return true;
    }
    bool open(Json container) {
        if (open_.size() >= max_depth) {
            error_ = "arrays and objects nested more than " + std::to_string(max_depth) + " levels deep";
            return false;
        }
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> open_;  // the containers being filled, outermost first
    Json* member_ = nullptr;   // the slot of the object member whose key was read last
    std::string error_;
};

void append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += hex[static_cast<unsigned char>(c) >> 4];
                    out += hex[static_cast<unsigned char>(c) & 0x0F];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void append_string(std::string& out, const std::string& text) {
    if (tw::is_valid_utf8(text)) {
        append_escaped(out, text);
    } else {
        append_escaped(out, tw::lossy_utf8(text));
    }
}

template <class Number>
void append_integer(std::string& out, Number value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

void append_newline(std::string& out, int indent, int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
}

// Recursion depth is that of the value: at most max_depth for anything read by parse().
template <class Value>
void append_value(std::string& out, const Value& value, int indent, int level) {
    const bool pretty = indent >= 0;
    switch (value.type()) {
        case Value::value_t::null: out += "null"; return;
        case Value::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return;
        case Value::value_t::number_integer:
            append_integer(out, value.template get<typename Value::number_integer_t>());
            return;
        case Value::value_t::number_unsigned:
            append_integer(out, value.template get<typename Value::number_unsigned_t>());
            return;
        case Value::value_t::number_float: out += float_text(value.template get<double>()); return;
        case Value::value_t::string:
            append_string(out, value.template get_ref<const typename Value::string_t&>());
            return;
        case Value::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                if (pretty) append_newline(out, indent, level + 1);
                append_value(out, element, indent, level + 1);
            }
            if (pretty) append_newline(out, indent, level);
            out += ']';
            return;
        }
        case Value::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                if (pretty) append_newline(out, indent, level + 1);
                append_string(out, it.key());
                out += pretty ? ": " : ":";
                append_value(out, it.value(), indent, level + 1);
            }
            if (pretty) append_newline(out, indent, level);
            out += '}';
            return;
        }
        default:  // binary and discarded values never come from JSON text
            out += value.dump(-1, ' ', false, Value::error_handler_t::replace);
            return;
    }
}

template <class Value>
std::string write_value(const Value& value, int indent) {
    std::string out;
    append_value(out, value, indent, 0);
    return out;
}

}  // namespace

tw::Result<nlohmann::json, std::string> parse(std::string_view text) {
    Json value;
    BoundedBuilder builder(value);
    if (!Json::sax_parse(text, &builder)) return tw::err(builder.error());
    return value;
}

std::string write(const nlohmann::json& value, int indent) { return write_value(value, indent); }

std::string write(const nlohmann::ordered_json& value, int indent) { return write_value(value, indent); }

std::string float_text(double value) {
    if (!std::isfinite(value)) return "null";
    // The shortest digits that read back, as d.ddde±x; laid out below.
    char buffer[40];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    if (scientific.front() == '-') {
        out += '-';
        scientific.remove_prefix(1);
    }
    const auto e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.') digits += c;
    }
    const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // where the decimal point goes, counted from the first digit
    if (k <= n && n <= 15) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= 15) {
        out += digits.substr(0, static_cast<std::size_t>(n));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(n));
    } else if (-4 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits.front();
        if (k > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(exponent);
    }
    return out;
}

}  // namespace tw::json
