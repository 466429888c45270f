#include "tw/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <new>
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

template <class Out>
void append_escaped(Out& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0x0F];
        }
    }
    out.append(text.substr(run));
}

template <class Out>
void append_string(Out& out, std::string_view text) {
    out += '"';
    if (tw::is_valid_utf8(text)) {
        append_escaped(out, text);
    } else {
        append_escaped(out, tw::lossy_utf8(text));
    }
    out += '"';
}

template <class Out, class Number>
void append_integer(Out& out, Number value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

template <class Out>
void append_newline(Out& out, int indent, std::size_t level) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * level, ' ');
}

// A value that is not an array or object.
template <class Out, class Value>
void append_scalar(Out& out, const Value& value) {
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
        default: out += "null"; return;  // binary and discarded values never come from JSON text
    }
}

// Walks the value with its open containers on a heap stack: depth costs memory, never the call stack.
template <class Out, class Value>
void append_value(Out& out, const Value& root, int indent) {
    struct Open {
        const Value* container;
        typename Value::const_iterator next;
    };
    const bool pretty = indent >= 0;
    std::vector<Open> open;
    const Value* value = &root;
    while (true) {
        if (value) {
            if (value->is_structured() && !value->empty()) {
                out += value->is_object() ? '{' : '[';
                open.push_back({value, value->cbegin()});
            } else if (value->is_structured()) {
                out += value->is_object() ? "{}" : "[]";
            } else {
                append_scalar(out, *value);
            }
            value = nullptr;
        }
        if (open.empty()) return;
        Open& top = open.back();
        if (top.next == top.container->cend()) {
            const bool object = top.container->is_object();
            open.pop_back();
            if (pretty) append_newline(out, indent, open.size());
            out += object ? '}' : ']';
            continue;
        }
        if (top.next != top.container->cbegin()) out += ',';
        if (pretty) append_newline(out, indent, open.size());
        if (top.container->is_object()) {
            append_string(out, top.next.key());
            out += pretty ? ": " : ":";
        }
        value = &*top.next;
        ++top.next;
    }
}

template <class Value>
std::string write_value(const Value& value, int indent) {
    std::string out;
    append_value(out, value, indent);
    return out;
}

// The writer's output sinks for write_quoted: one that writes what it is given escaped as the contents
// of a JSON string, and one that only counts what that would write.
class EscapingWriter {
public:
    explicit EscapingWriter(std::string& out) : out_(out) {}
    void operator+=(char c) { append_escaped(out_, std::string_view(&c, 1)); }
    void operator+=(std::string_view text) { append_escaped(out_, text); }
    void append(std::string_view text) { append_escaped(out_, text); }
    void append(std::size_t count, char blank) { out_.append(count, blank); }  // indentation

private:
    std::string& out_;
};

class EscapedLength {
public:
    void operator+=(char c) { count_ += escaped_length(static_cast<unsigned char>(c)); }
    void operator+=(std::string_view text) { append(text); }
    void append(std::string_view text) {
        for (char c : text) count_ += escaped_length(static_cast<unsigned char>(c));
    }
    void append(std::size_t count, char) { count_ += count; }
    std::size_t count() const { return count_; }

private:
    // What append_escaped writes for one byte.
    static std::size_t escaped_length(unsigned char byte) {
        switch (byte) {
            case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': return 2;
            default: return byte < 0x20 ? 6 : 1;
        }
    }
    std::size_t count_ = 0;
};

}  // namespace

tw::Result<nlohmann::json, std::string> parse(std::string_view text) {
    // The library's reader takes a NUL byte for the end of the text and skips a leading byte order
    // mark; neither is JSON. A raw NUL byte is not allowed inside a string either, so any is refused.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return tw::err("parse error at byte " + std::to_string(nul + 1) + ": a NUL byte is not JSON");
    if (text.starts_with("\xEF\xBB\xBF"))
        return tw::err(std::string("parse error at byte 1: a byte order mark is not JSON"));
    Json value;
    try {
        BoundedBuilder builder(value);
        if (!Json::sax_parse(text, &builder)) {
            dismantle(value);
            return tw::err(builder.error());
        }
    } catch (const std::bad_alloc&) {
        dismantle(value);
        return tw::err(std::string(no_memory_reason));
    }
    return value;
}

namespace {

// The last child of a container, or nothing when it has none.
Json* last_child(Json& value) {
    if (value.is_array()) {
        auto& elements = value.get_ref<Json::array_t&>();
        return elements.empty() ? nullptr : &elements.back();
    }
    if (value.is_object()) {
        auto& members = value.get_ref<Json::object_t&>();
        return members.empty() ? nullptr : &std::prev(members.end())->second;
    }
    return nullptr;
}

void drop_last_child(Json& container) {
    if (container.is_array()) {
        container.get_ref<Json::array_t&>().pop_back();
    } else {
        auto& members = container.get_ref<Json::object_t&>();
        members.erase(std::prev(members.end()));
    }
}

}  // namespace

void dismantle(Json& root) noexcept {
    // Only childless values are ever destroyed here, which the library frees without a stack of its
    // own. The path down to the container being emptied is held in place; a tree deeper than it holds
    // is walked down again from the root, whose emptied containers are gone by then.
    std::array<Json*, max_depth> path;
    std::size_t depth = 0;
    for (;;) {
        Json& node = depth ? *path[depth - 1] : root;
        Json* child = last_child(node);
        if (!child) {
            if (depth == 0) break;
            --depth;
            continue;
        }
        if (last_child(*child)) {
            if (depth == path.size()) depth = 0;
            path[depth++] = child;
            continue;
        }
        drop_last_child(node);
    }
    root = nullptr;
}

std::string write(const nlohmann::json& value, int indent) { return write_value(value, indent); }

std::string write(const nlohmann::ordered_json& value, int indent) { return write_value(value, indent); }

std::string write_quoted(const nlohmann::json& value, int indent, std::string_view prefix, std::string_view suffix) {
    EscapedLength length;
    append_value(length, value, indent);
    std::string out;
    out.reserve(prefix.size() + 1 + length.count() + 1 + suffix.size());
    out += prefix;
    out += '"';
    EscapingWriter escaping(out);
    append_value(escaping, value, indent);
    out += '"';
    out += suffix;
    return out;
}

std::string float_text(double value) {
    if (!std::isfinite(value)) return "null";
    std::string text;
    if (std::signbit(value)) text += '-';
    value = std::fabs(value);
    if (value == 0.0) return text + "0.0";

    // d.ddde[+-]x: the shortest digits that read back, and the exponent of the first one.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exponent_text = scientific.substr(e + 1);
    if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1;  // 10^(kk-1) <= value < 10^kk
    const int k = kk - length;    // exponent of the last digit
    if (k >= 0 && kk <= 16) {     // 1234e7 -> 12340000000.0
        text += digits;
        text.append(static_cast<std::size_t>(k), '0');
        text += ".0";
    } else if (kk > 0 && kk <= 16) {  // 1234e-2 -> 12.34
        text += digits.substr(0, static_cast<std::size_t>(kk));
        text += '.';
        text += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {  // 1234e-6 -> 0.001234
        text += "0.";
        text.append(static_cast<std::size_t>(-kk), '0');
        text += digits;
    } else {  // 1e30, 1.234e33, 1e-7
        text += digits[0];
        if (length > 1) {
            text += '.';
            text += digits.substr(1);
        }
        text += 'e';
        text += std::to_string(kk - 1);
    }
    return text;
}

}  // namespace tw::json
