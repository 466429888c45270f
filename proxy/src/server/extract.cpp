// Request records from JSON bodies and query strings.
//
// The JSON reader is a small recursive-descent reader made for these records. It reads the body
// in one pass, decodes the members a record knows, and only checks the members it does not know
// for being well-formed (iteratively, at any depth). Its texts follow the usual serde-style
// wording: "missing field `x`", "invalid type: null, expected a string", the path of the member
// first ("positionals[1]: ..."), then " at line L column C".
//
// Positions: the line is 1-based; the column counts the bytes of that line before the reported
// offset. For a problem found by looking at a byte (an unexpected character, trailing
// characters, the nesting limit) the offset is just past that byte, so the column is the byte's
// own 1-based column; for a value that was read and then refused (a wrong type or value) it is
// just past the value; for a missing or duplicated member or a short array form it is past the
// white space that follows the key, or past the closing bracket.
#include "server/extract.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <span>
#include <variant>

#include "tw/text.hpp"

namespace tw::proxy {
namespace {

// The length of the leading bytes of string content that need no attention: ASCII, not a control
// character, not '"' or '\\'. Eight bytes at a time while none of them stands out.
std::size_t plain_ascii_prefix(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto has_zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        // Any byte >= 0x80, any byte < 0x20, any '"', any '\\' (each test exact for "any").
        std::uint64_t special = (word & highs) | ((word - ones * 0x20) & ~word & highs) |
                                has_zero_byte(word ^ (ones * '"')) | has_zero_byte(word ^ (ones * '\\'));
        if (special) break;
    }
    for (; at < text.size(); ++at) {
        auto byte = static_cast<unsigned char>(text[at]);
        if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
    }
    return at;
}

// ---------------------------------------------------------------------------------------------
// Texts of the reader

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Arrays and objects may nest 127 levels deep; the 128th level is refused.
constexpr int kNestingLimit = 128;

// ---------------------------------------------------------------------------------------------
// Descriptions of found values

// Shortest text that reads back to the same double, in the layout of the ryu formatter:
// "1.5", "60.0", "100.0", "1e100", "1.5e-7", "0.0001", "-0.0".
std::string describe_float_digits(double value) {
    std::string text;
    if (std::signbit(value)) text += '-';
    value = std::fabs(value);
    if (value == 0.0) return text + "0.0";

    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc{}) return text + "NaN";
    std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
    std::size_t e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1;          // 10^(kk-1) <= value < 10^kk
    const int k = kk - length;            // exponent of the last digit
    if (k >= 0 && kk <= 16) {
        text += digits;
        text.append(static_cast<std::size_t>(k), '0');
        text += ".0";
    } else if (kk > 0 && kk <= 16) {
        text += digits.substr(0, static_cast<std::size_t>(kk));
        text += '.';
        text += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-kk), '0');
        text += digits;
    } else if (length == 1) {
        text += digits;
        text += 'e';
        text += std::to_string(kk - 1);
    } else {
        text += digits[0];
        text += '.';
        text += digits.substr(1);
        text += 'e';
        text += std::to_string(kk - 1);
    }
    return text;
}

// A string as a quoted literal: quotation mark, backslash and control characters escaped.
std::string quote_for_description(std::string_view value) { return debug_quoted(value); }

struct Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0.0;

    std::string describe() const {
        switch (kind) {
            case Kind::Unsigned: return "integer `" + std::to_string(unsigned_value) + "`";
            case Kind::Signed: return "integer `" + std::to_string(signed_value) + "`";
            case Kind::Float: break;
        }
        return "floating point `" + describe_float_digits(float_value) + "`";
    }

    nlohmann::json to_json() const {
        switch (kind) {
            case Kind::Unsigned: return nlohmann::json(unsigned_value);
            case Kind::Signed: return nlohmann::json(signed_value);
            case Kind::Float: break;
        }
        return nlohmann::json(float_value);
    }
};

// Reads a double in the "C" convention whatever the process locale says.
double parse_double(std::string_view text) {
    static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    std::string copy(text);
    return strtod_l(copy.c_str(), nullptr, c_locale);
}

// ---------------------------------------------------------------------------------------------
// The reader

enum class ErrorKind { Syntax, Data };

struct ReadError {
    ErrorKind kind;
    std::string text;   // path, message and position
};

using PathSegment = std::variant<std::string, std::size_t>;

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    const ReadError& error() const { return *error_; }

    // --- the record level ---

    struct FieldSpec {
        std::string_view name;
        bool required;
    };

    // Reads a record from its object form or its array form (one element per member, in
    // declaration order). `read_field(index)` decodes the value of one member.
    template <class ReadField>
    bool read_record(std::string_view record_name, std::span<const FieldSpec> fields, ReadField read_field) {
        auto next = peek_after_space();
        if (!next) return fail_at_next(kEofValue);
        if (*next == '[') return read_record_array(record_name, fields, read_field);
        if (*next == '{') return read_record_object(fields, read_field);
        return refuse_found_value("struct " + std::string(record_name));
    }

    // After the record only white space may follow.
    bool expect_end() {
        if (peek_after_space()) return fail_at_next(kTrailingCharacters);
        return true;
    }

    // --- members by type ---

    bool read_string(std::string& out) {
        auto next = peek_after_space();
        if (!next) return fail_at_next(kEofValue);
        if (*next != '"') return refuse_found_value("a string");
        ++pos_;
        return read_string_body(&out, /*skipping=*/false);
    }

    bool read_optional_string(std::optional<std::string>& out) {
        if (peek_after_space() == 'n') return read_null(out);
        std::string value;
        if (!read_string(value)) return false;
        out = std::move(value);
        return true;
    }

    bool read_optional_u64(std::optional<std::uint64_t>& out) {
        if (peek_after_space() == 'n') return read_null(out);
        auto next = peek_after_space();
        if (!next) return fail_at_next(kEofValue);
        const bool negative = *next == '-';
        if (!negative && !is_digit(*next)) return refuse_found_value("u64");
        Number number;
        if (negative) ++pos_;
        if (!read_number(!negative, number)) return false;
        switch (number.kind) {
            case Number::Kind::Unsigned: out = number.unsigned_value; return true;
            case Number::Kind::Signed: return fail_data("invalid value: " + number.describe() + ", expected u64");
            case Number::Kind::Float: break;
        }
        return fail_data("invalid type: " + number.describe() + ", expected u64");
    }

    bool read_string_list(std::vector<std::string>& out) {
        auto next = peek_after_space();
        if (!next) return fail_at_next(kEofValue);
        if (*next != '[') return refuse_found_value("a sequence");
        return read_each_element([&] {
            std::string element;
            if (!read_string(element)) return false;
            out.push_back(std::move(element));
            return true;
        });
    }

    // The elements of an array whose '[' is next, each read by `read_one` under its index in the path.
    template <class ReadOne>
    bool read_each_element(ReadOne read_one) {
        if (!enter_container()) return false;
        bool first = true;
        for (std::size_t index = 0;; ++index) {
            auto more = next_element(first);
            if (!more) return false;
            if (!*more) break;
            PathScope scope(path_, index);
            if (!read_one()) return false;
        }
        return end_array();
    }

    bool read_json_map(nlohmann::json& out) {
        auto next = peek_after_space();
        if (!next) return fail_at_next(kEofValue);
        if (*next != '{') return refuse_found_value("a map");
        return read_object_value(out);
    }

    // Any JSON value, kept as read: integers stay integers (signed or unsigned), numbers with a
    // fraction or an exponent stay floating point. Recursion is bounded by the nesting limit.
    bool read_value(nlohmann::json& out) {
        auto next = peek_after_space();
        if (!next) return fail_at_next(kEofValue);
        switch (*next) {
            case 'n': ++pos_; out = nullptr; return expect_word("ull");
            case 't': ++pos_; out = true; return expect_word("rue");
            case 'f': ++pos_; out = false; return expect_word("alse");
            case '"': {
                ++pos_;
                std::string text;
                if (!read_string_body(&text, false)) return false;
                out = std::move(text);
                return true;
            }
            case '[': return read_array_value(out);
            case '{': return read_object_value(out);
            default: break;
        }
        if (*next == '-' || is_digit(*next)) {
            Number number;
            if (*next == '-') ++pos_;
            if (!read_number(*next != '-', number)) return false;
            out = number.to_json();
            return true;
        }
        return fail_at_next(kExpectedValue);
    }

private:
    // Pushes a member name or an array position for the time a value is read.
    class PathScope {
    public:
        PathScope(std::vector<PathSegment>& path, PathSegment segment) : path_(path) {
            path_.push_back(std::move(segment));
        }
        ~PathScope() { path_.pop_back(); }
        PathScope(const PathScope&) = delete;
        PathScope& operator=(const PathScope&) = delete;

    private:
        std::vector<PathSegment>& path_;
    };

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    bool at_end() const { return pos_ >= text_.size(); }

    std::optional<char> peek() const {
        if (at_end()) return std::nullopt;
        return text_[pos_];
    }

    std::optional<char> peek_after_space() {
        while (!at_end() && is_space(text_[pos_])) ++pos_;
        return peek();
    }

    // --- errors ---

    std::string path_text() const {
        std::string text;
        bool first = true;
        for (const auto& segment : path_) {
            if (const auto* name = std::get_if<std::string>(&segment)) {
                if (!first) text += '.';
                text += *name;
            } else {
                text += '[' + std::to_string(std::get<std::size_t>(segment)) + ']';
            }
            first = false;
        }
        return text;
    }

    std::string position_text(std::size_t offset) const {
        std::size_t line = 1, column = 0;
        for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return " at line " + std::to_string(line) + " column " + std::to_string(column);
    }

    bool fail(ErrorKind kind, std::string_view message, std::size_t offset) {
        if (!error_) {
            std::string path = path_text();
            std::string text = path.empty() ? std::string() : path + ": ";
            text += message;
            text += position_text(offset);
            error_ = ReadError{kind, std::move(text)};
        }
        return false;
    }

    // A problem with the byte just consumed (or the end of the text).
    bool fail_here(std::string_view message) { return fail(ErrorKind::Syntax, message, pos_); }
    // A problem with the next byte, which is counted as seen.
    bool fail_at_next(std::string_view message) {
        return fail(ErrorKind::Syntax, message, std::min(text_.size(), pos_ + 1));
    }
    // A value of the wrong shape, just read.
    bool fail_data(std::string_view message) { return fail(ErrorKind::Data, message, pos_); }

    // A member problem found between tokens: the reader first moves over the white space that
    // follows, and over the closing bracket when that comes next.
    bool fail_data_at_close(char closer, std::string_view message) {
        if (peek_after_space() == closer) ++pos_;
        return fail_data(message);
    }

    // Reads the value that is there instead of the expected kind, then refuses it by naming it.
    bool refuse_found_value(const std::string& expected) {
        auto next = peek();
        std::string found;
        switch (next.value_or('\0')) {
            case 'n': ++pos_; if (!expect_word("ull")) return false; found = "null"; break;
            case 't': ++pos_; if (!expect_word("rue")) return false; found = "boolean `true`"; break;
            case 'f': ++pos_; if (!expect_word("alse")) return false; found = "boolean `false`"; break;
            case '"': {
                ++pos_;
                std::string text;
                if (!read_string_body(&text, false)) return false;
                found = "string " + quote_for_description(text);
                break;
            }
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            default: {
                if (next != '-' && !(next && is_digit(*next))) return fail_at_next(kExpectedValue);
                Number number;
                if (next == '-') ++pos_;
                if (!read_number(next != '-', number)) return false;
                found = number.describe();
            }
        }
        return fail_data("invalid type: " + found + ", expected " + expected);
    }

    // --- tokens ---

    // The rest of true, false or null after its first letter.
    bool expect_word(std::string_view rest) {
        for (char expected : rest) {
            if (at_end()) return fail_here(kEofValue);
            if (text_[pos_++] != expected) return fail_here(kExpectedIdent);
        }
        return true;
    }

    template <class T>
    bool read_null(std::optional<T>& out) {
        ++pos_;
        if (!expect_word("ull")) return false;
        out.reset();
        return true;
    }

    // Scans the number syntax; the sign is already consumed. `skipping` only changes the text
    // reported when the body ends inside the number.
    bool scan_number(bool skipping, bool& has_fraction_or_exponent) {
        const std::string_view at_end_text = skipping ? kInvalidNumber : kEofValue;
        has_fraction_or_exponent = false;
        if (at_end()) return fail_here(at_end_text);
        char first = text_[pos_++];
        if (first == '0') {
            if (peek() && is_digit(*peek())) return fail_at_next(kInvalidNumber);
        } else if (first >= '1' && first <= '9') {
            while (peek() && is_digit(*peek())) ++pos_;
        } else {
            return fail_here(kInvalidNumber);
        }
        if (peek() == '.') {
            ++pos_;
            has_fraction_or_exponent = true;
            if (!peek()) return fail_at_next(at_end_text);
            if (!is_digit(*peek())) return fail_at_next(kInvalidNumber);
            while (peek() && is_digit(*peek())) ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            has_fraction_or_exponent = true;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (at_end()) return fail_here(at_end_text);
            if (!is_digit(text_[pos_++])) return fail_here(kInvalidNumber);
            while (peek() && is_digit(*peek())) ++pos_;
        }
        return true;
    }

    // Reads a number; the sign, when negative, is already consumed.
    bool read_number(bool positive, Number& out) {
        const std::size_t start = positive ? pos_ : pos_ - 1;
        bool is_float = false;
        if (!scan_number(false, is_float)) return false;
        std::string_view token = text_.substr(start, pos_ - start);
        if (!is_float) {
            std::uint64_t magnitude = 0;
            std::string_view digits = positive ? token : token.substr(1);
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
            (void)end;
            if (ec == std::errc{}) {
                constexpr std::uint64_t kMinSignedMagnitude = std::uint64_t{1} << 63;
                if (positive) {
                    out.kind = Number::Kind::Unsigned;
                    out.unsigned_value = magnitude;
                    return true;
                }
                if (magnitude != 0 && magnitude <= kMinSignedMagnitude) {
                    out.kind = Number::Kind::Signed;
                    out.signed_value = magnitude == kMinSignedMagnitude
                                           ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
                    return true;
                }
                // -0 and integers below the signed range become floating point.
            }
        }
        out.kind = Number::Kind::Float;
        out.float_value = parse_double(token);
        if (std::isinf(out.float_value)) return fail_here(kNumberOutOfRange);
        return true;
    }

    bool skip_number() {
        bool is_float = false;
        if (peek() == '-') ++pos_;
        return scan_number(true, is_float);
    }

    // Four hexadecimal digits of a \u escape.
    bool read_hex4(std::uint32_t& out) {
        if (text_.size() - pos_ < 4) {
            pos_ = text_.size();
            return fail_here(kEofString);
        }
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, value, 16);
        const bool complete = ec == std::errc{} && end == text_.data() + pos_ + 4 && text_[pos_] != '-' &&
                              text_[pos_] != '+';
        pos_ += 4;
        if (!complete) return fail_here(kInvalidEscape);
        out = value;
        return true;
    }

    static void append_utf8(std::string& out, std::uint32_t code_point) {
        if (code_point < 0x80) {
            out += static_cast<char>(code_point);
        } else if (code_point < 0x800) {
            out += static_cast<char>(0xC0 | (code_point >> 6));
            out += static_cast<char>(0x80 | (code_point & 0x3F));
        } else if (code_point < 0x10000) {
            out += static_cast<char>(0xE0 | (code_point >> 12));
            out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code_point & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code_point >> 18));
            out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code_point & 0x3F));
        }
    }

    // A \u escape after the "u". Surrogates must pair up unless the string is being skipped.
    bool read_unicode_escape(std::string* out, bool skipping) {
        std::uint32_t unit = 0;
        if (!read_hex4(unit)) return false;
        if (skipping) return true;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_here(kLoneSurrogate);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            for (char expected : {'\\', 'u'}) {
                if (at_end()) return fail_here(kEofString);
                if (text_[pos_++] != expected) return fail_here(kUnexpectedEndOfHexEscape);
            }
            std::uint32_t low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_here(kLoneSurrogate);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, unit);
        return true;
    }

    bool read_escape(std::string* out, bool skipping) {
        if (at_end()) return fail_here(kEofString);
        char c = text_[pos_++];
        char decoded;
        switch (c) {
            case '"': decoded = '"'; break;
            case '\\': decoded = '\\'; break;
            case '/': decoded = '/'; break;
            case 'b': decoded = '\b'; break;
            case 'f': decoded = '\f'; break;
            case 'n': decoded = '\n'; break;
            case 'r': decoded = '\r'; break;
            case 't': decoded = '\t'; break;
            case 'u': return read_unicode_escape(out, skipping);
            default: return fail_here(kInvalidEscape);
        }
        if (out) *out += decoded;
        return true;
    }

    // The rest of a string after its opening quotation mark. `out` may be null when the string is
    // skipped; its bytes must still be valid UTF-8, reported once the closing mark is reached.
    bool read_string_body(std::string* out, bool skipping) {
        bool valid_utf8 = true;
        while (true) {
            const std::size_t run_start = pos_;
            bool plain = true;  // only plain ASCII so far: nothing to check as UTF-8
            while (!at_end()) {
                pos_ += plain_ascii_prefix(text_.substr(pos_));
                if (at_end()) break;
                auto byte = static_cast<unsigned char>(text_[pos_]);
                if (byte == '"' || byte == '\\' || byte < 0x20) break;
                plain = false;
                ++pos_;
            }
            std::string_view run = text_.substr(run_start, pos_ - run_start);
            if (valid_utf8 && !plain && !is_valid_utf8(run)) valid_utf8 = false;
            if (out) out->append(run);
            if (at_end()) return fail_here(kEofString);
            char c = text_[pos_++];
            if (c == '"') return valid_utf8 ? true : fail_here(kInvalidCodePoint);
            if (c != '\\') return fail_here(kControlCharacter);
            if (!read_escape(out, skipping)) return false;
        }
    }

    // --- containers ---

    // Enters the array or object at the current byte, within the nesting limit.
    bool enter_container() {
        if (--depth_left_ == 0) return fail_at_next(kRecursionLimit);
        ++pos_;
        return true;
    }

    // Turns a failure into the "no answer" of the two functions below.
    static std::optional<bool> stop(bool) { return std::nullopt; }

    // Whether another element follows in an array; nullopt after an error.
    std::optional<bool> next_element(bool& first) {
        auto next = peek_after_space();
        if (!next) return stop(fail_at_next(kEofList));
        if (*next == ']') return false;
        if (first) {
            first = false;
            return true;
        }
        if (*next != ',') return stop(fail_at_next(kExpectedListCommaOrEnd));
        ++pos_;
        auto after = peek_after_space();
        if (after == ']') return stop(fail_at_next(kTrailingComma));
        if (!after) return stop(fail_at_next(kEofValue));
        return true;
    }

    // Whether another member follows in an object (its key's quotation mark is next).
    std::optional<bool> next_key(bool& first) {
        auto next = peek_after_space();
        if (!next) return stop(fail_at_next(kEofObject));
        if (*next == '}') return false;
        if (first) {
            first = false;
            if (*next != '"') return stop(fail_at_next(kKeyMustBeString));
            return true;
        }
        if (*next != ',') return stop(fail_at_next(kExpectedObjectCommaOrEnd));
        ++pos_;
        auto after = peek_after_space();
        if (after == '"') return true;
        if (after == '}') return stop(fail_at_next(kTrailingComma));
        if (!after) return stop(fail_at_next(kEofValue));
        return stop(fail_at_next(kKeyMustBeString));
    }

    bool read_key(std::string& key) {
        ++pos_;  // the opening quotation mark
        return read_string_body(&key, false);
    }

    bool expect_colon() {
        auto next = peek_after_space();
        if (!next) return fail_at_next(kEofObject);
        if (*next != ':') return fail_at_next(kExpectedColon);
        ++pos_;
        return true;
    }

    // The closing bracket of an array whose elements were all read.
    bool end_array() {
        auto next = peek_after_space();
        if (!next) return fail_at_next(kEofList);
        if (*next == ']') {
            ++pos_;
            ++depth_left_;
            return true;
        }
        if (*next != ',') return fail_at_next(kExpectedListCommaOrEnd);
        ++pos_;
        if (peek_after_space() == ']') return fail_at_next(kTrailingComma);
        return fail_at_next(kTrailingCharacters);
    }

    // The closing brace of an object whose members were all read (next_key saw it).
    bool end_object() {
        ++pos_;
        ++depth_left_;
        return true;
    }

    bool read_array_value(nlohmann::json& out) {
        out = nlohmann::json::array();
        return read_each_element([&] {
            nlohmann::json element;
            if (!read_value(element)) return false;
            out.push_back(std::move(element));
            return true;
        });
    }

    // An object of any values; a key given twice keeps its later value.
    bool read_object_value(nlohmann::json& out) {
        if (!enter_container()) return false;
        out = nlohmann::json::object();
        bool first = true;
        while (true) {
            auto more = next_key(first);
            if (!more) return false;
            if (!*more) break;
            std::string key;
            if (!read_key(key) || !expect_colon()) return false;
            PathScope scope(path_, key);
            nlohmann::json member;
            if (!read_value(member)) return false;
            out[key] = std::move(member);
        }
        return end_object();
    }

    // Checks that a value is well-formed JSON and moves past it, at any depth, without recursion:
    // the open arrays and objects are kept on a heap stack (true for an object).
    bool skip_value() {
        std::vector<bool> open;
        while (true) {
            auto next = peek_after_space();
            if (!next) return fail_at_next(kEofValue);
            bool opened = false;
            switch (*next) {
                case 'n': ++pos_; if (!expect_word("ull")) return false; break;
                case 't': ++pos_; if (!expect_word("rue")) return false; break;
                case 'f': ++pos_; if (!expect_word("alse")) return false; break;
                case '"': ++pos_; if (!read_string_body(nullptr, true)) return false; break;
                case '[':
                case '{':
                    ++pos_;
                    open.push_back(*next == '{');
                    opened = true;
                    break;
                default:
                    if (*next != '-' && !is_digit(*next)) return fail_at_next(kExpectedValue);
                    if (!skip_number()) return false;
            }
            if (open.empty()) return true;
            // After a complete value a comma or a closing bracket may follow; right after an
            // opening bracket, its closing bracket or the first item.
            bool after_value = !opened;
            while (true) {
                const bool in_object = open.back();
                auto c = peek_after_space();
                if (!c) return fail_at_next(in_object ? kEofObject : kEofList);
                if (*c == ',' && after_value) {
                    ++pos_;
                    break;
                }
                if (*c == (in_object ? '}' : ']')) {
                    ++pos_;
                    open.pop_back();
                    if (open.empty()) return true;
                    after_value = true;
                    continue;
                }
                if (after_value) return fail_at_next(in_object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd);
                break;
            }
            if (open.back()) {
                auto c = peek_after_space();
                if (!c) return fail_at_next(kEofObject);
                if (*c != '"') return fail_at_next(kKeyMustBeString);
                ++pos_;
                if (!read_string_body(nullptr, true)) return false;
                if (!expect_colon()) return false;
            }
        }
    }

    template <class ReadField>
    bool read_record_array(std::string_view record_name, std::span<const FieldSpec> fields, ReadField& read_field) {
        if (!enter_container()) return false;
        bool first = true;
        for (std::size_t index = 0; index < fields.size(); ++index) {
            auto more = next_element(first);
            if (!more) return false;
            if (!*more) {
                return fail_data_at_close(']', "invalid length " + std::to_string(index) + ", expected struct " +
                                                   std::string(record_name) + " with " +
                                                   std::to_string(fields.size()) + " elements");
            }
            PathScope scope(path_, index);
            if (!read_field(*this, index)) return false;
        }
        return end_array();
    }

    template <class ReadField>
    bool read_record_object(std::span<const FieldSpec> fields, ReadField& read_field) {
        if (!enter_container()) return false;
        std::vector<bool> seen(fields.size(), false);
        bool first = true;
        while (true) {
            auto more = next_key(first);
            if (!more) return false;
            if (!*more) break;
            std::string key;
            if (!read_key(key)) return false;
            std::size_t index = 0;
            while (index < fields.size() && fields[index].name != key) ++index;
            if (index < fields.size() && seen[index]) {
                return fail_data_at_close('}', "duplicate field `" + key + "`");
            }
            if (!expect_colon()) return false;
            PathScope scope(path_, key);
            if (index == fields.size()) {
                if (!skip_value()) return false;
                continue;
            }
            seen[index] = true;
            if (!read_field(*this, index)) return false;
        }
        for (std::size_t index = 0; index < fields.size(); ++index) {
            if (fields[index].required && !seen[index]) {
                return fail_data_at_close('}', "missing field `" + std::string(fields[index].name) + "`");
            }
        }
        return end_object();
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_left_ = kNestingLimit;
    std::vector<PathSegment> path_;
    std::optional<ReadError> error_;
};

Rejection body_rejection(const ReadError& error) {
    if (error.kind == ErrorKind::Syntax) {
        return {400, "Failed to parse the request body as JSON: " + error.text};
    }
    return {422, "Failed to deserialize the JSON body into the target type: " + error.text};
}

template <class Record, class ReadField>
Result<Record, Rejection> decode_record(std::string_view body, std::string_view record_name,
                                        std::span<const JsonReader::FieldSpec> fields, ReadField read_field) {
    JsonReader reader(body);
    Record record;
    auto read_member = [&](JsonReader& r, std::size_t index) { return read_field(r, record, index); };
    if (!reader.read_record(record_name, fields, read_member) || !reader.expect_end()) {
        return err(body_rejection(reader.error()));
    }
    return record;
}

// ---------------------------------------------------------------------------------------------
// Content type

bool is_token_byte(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Parameters after the ";" that ends the subtype: name=token or name="quoted", separated by ";".
bool parameters_are_well_formed(std::string_view text, std::size_t semicolon) {
    std::size_t start = semicolon + 1;
    std::size_t i = start;
    while (start < text.size()) {
        // name
        while (true) {
            if (i >= text.size()) return false;
            auto c = static_cast<unsigned char>(text[i]);
            if (c == ' ' && i == start) {
                start = ++i;
            } else if (is_token_byte(c)) {
                ++i;
            } else if (c == '=' && i > start) {
                start = ++i;
                break;
            } else {
                return false;
            }
        }
        // value
        bool quoted = false;
        while (true) {
            if (i >= text.size()) {
                if (quoted) return false;
                start = text.size();
                break;
            }
            auto c = static_cast<unsigned char>(text[i]);
            if (quoted) {
                if (c == '"' && i > start) {
                    ++i;
                    break;
                }
                if (c <= 31 || c == 127) return false;
                ++i;
            } else if (c == '"' && i == start) {
                quoted = true;
                start = ++i;
            } else if (is_token_byte(c)) {
                ++i;
            } else if (c == ';' && i > start) {
                start = ++i;
                break;
            } else {
                return false;
            }
        }
        if (quoted) {
            while (true) {
                if (i >= text.size()) {
                    start = text.size();
                    break;
                }
                char c = text[i++];
                if (c == ';') {
                    start = i;
                    break;
                }
                if (c != ' ') return false;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Query strings

// Form decoding: "+" is a space, "%XY" a byte; a "%" without two hex digits stays as it is.
std::string form_decode(std::string_view text) { return lossy_utf8(percent_decode(text, true)); }

}  // namespace

bool is_json_content_type(std::string_view value) {
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
    }
    // type "/" subtype ["+" suffix] [";" parameters]
    std::size_t slash = 0;
    while (slash < value.size() && is_token_byte(static_cast<unsigned char>(value[slash]))) ++slash;
    if (slash == 0 || slash >= value.size() || value[slash] != '/') return false;
    const std::size_t start = slash + 1;
    std::size_t end = start;
    std::size_t plus = std::string_view::npos;
    for (; end < value.size(); ++end) {
        auto c = static_cast<unsigned char>(value[end]);
        if (c == '+' && end > start) {
            plus = end;
        } else if (c == ';' && end > start) {
            if (!parameters_are_well_formed(value, end)) return false;
            break;
        } else if (!is_token_byte(c)) {
            return false;
        }
    }
    std::string_view type = value.substr(0, slash);
    std::string_view subtype = value.substr(start, (plus == std::string_view::npos ? end : plus) - start);
    std::string_view suffix = plus == std::string_view::npos ? std::string_view() : value.substr(plus + 1, end - plus - 1);
    return iequals_ascii(type, "application") && (iequals_ascii(subtype, "json") || iequals_ascii(suffix, "json"));
}

Result<LeaseRequest, Rejection> decode_lease_request(std::string_view body) {
    static constexpr JsonReader::FieldSpec kFields[] = {
        {"agent_id", true},
        {"platform", false},
        {"duration_secs", false},
    };
    return decode_record<LeaseRequest>(body, "LeaseRequest", kFields,
                                       [](JsonReader& reader, LeaseRequest& record, std::size_t index) {
                                           switch (index) {
                                               case 0: return reader.read_string(record.agent_id);
                                               case 1: return reader.read_optional_string(record.platform);
                                               default: return reader.read_optional_u64(record.duration_secs);
                                           }
                                       });
}

Result<CommandRequest, Rejection> decode_command_request(std::string_view body) {
    static constexpr JsonReader::FieldSpec kFields[] = {
        {"command", true},
        {"positionals", true},
        {"flags", true},
        {"session", false},
    };
    return decode_record<CommandRequest>(body, "CommandRequest", kFields,
                                         [](JsonReader& reader, CommandRequest& record, std::size_t index) {
                                             switch (index) {
                                                 case 0: return reader.read_string(record.command);
                                                 case 1: return reader.read_string_list(record.positionals);
                                                 case 2: return reader.read_json_map(record.flags);
                                                 default: return reader.read_optional_string(record.session);
                                             }
                                         });
}

Result<TokenQuery, Rejection> decode_token_query(std::string_view raw_query) {
    TokenQuery query;
    while (!raw_query.empty()) {
        std::size_t amp = raw_query.find('&');
        std::string_view pair = raw_query.substr(0, amp);
        raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (form_decode(key) != "token") continue;
        if (query.token) {
            return err(Rejection{400, "Failed to deserialize query string: duplicate field `token`"});
        }
        query.token = form_decode(value);
    }
    return query;
}

}  // namespace tw::proxy
