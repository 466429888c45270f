/*
 * Parses JSON text into records and typed member values through a single Cursor that walks a
 * string_view byte by byte, keeping the position, the nesting depth left, the path of member names
 * and indexes, and the first error. JsonReader forwards each public call to its Cursor.
 * read_record accepts a record either as an object with named members or as an array with one
 * element per field, and hands each known member to the caller's read_field callback, which calls
 * the typed readers on the same reader. Unknown members are checked and skipped without recursion,
 * while values kept as nlohmann::json recurse within the nesting limit. Every failure returns
 * false and stores only the first error, as Syntax or Data, with the path before the message and
 * the line and column after it; a caller reads the record, calls expect_end, and reads error()
 * only after a false return.
 */
#include "server/json_reader.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <variant>

#include "tw/json.hpp"
#include "tw/text.hpp"

namespace tw::proxy {
namespace {

// The length of the leading bytes of string content that need no attention: ASCII, not a control
// character, not '"' or '\\'. Eight bytes at a time while none of them stands out.
std::size_t plain_ascii_prefix(std::string_view text) {
    // ones has 0x01 in every byte and highs has 0x80 in every byte. Subtracting ones borrows into
    // the high bit of each byte that was zero, and masking with ~x drops bytes whose own high bit
    // was set, so has_zero_byte is nonzero exactly when some byte of x is zero.
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto has_zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    std::size_t at = 0;
    // Whole 8-byte words are tested first, and a word with any special byte stops the loop at the
    // word's start. Example: for `abcdefgh"x` the first word is clean; the two bytes left are
    // fewer than eight, so the byte loop below handles them and the result is 8.
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        // memcpy reads the eight bytes whatever their alignment.
        std::memcpy(&word, text.data() + at, 8);
        // Any byte >= 0x80, any byte < 0x20, any '"', any '\\' (each test exact for "any").
        std::uint64_t special = (word & highs) | ((word - ones * 0x20) & ~word & highs) |
                                has_zero_byte(word ^ (ones * '"')) | has_zero_byte(word ^ (ones * '\\'));
        if (special) break;
    }
    // Finishes byte by byte, over the word that held a special byte or over the fewer than eight
    // bytes at the end, and stops on the exact byte.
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
constexpr int kNestingLimit = JsonReader::nesting_limit;

// ---------------------------------------------------------------------------------------------
// Descriptions of found values

// A string as a quoted literal: quotation mark, backslash and control characters escaped.
std::string quote_for_description(std::string_view value) { return debug_quoted(value); }

// A number as read: kind says which one of the three value fields holds it, and the other two stay
// zero. Every non-negative integer and -0 are Unsigned; Signed is used only for negative integers
// that fit in int64.
struct Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0.0;

    // Names the number as the error messages show it, such as "integer `-5`".
    std::string describe() const {
        switch (kind) {
            case Kind::Unsigned: return "integer `" + std::to_string(unsigned_value) + "`";
            case Kind::Signed: return "integer `" + std::to_string(signed_value) + "`";
            case Kind::Float: break;
        }
        return "floating point `" + tw::json::float_text(float_value) + "`";
    }

    // Keeps the kind in the JSON value, so 5 stays an unsigned integer, -5 a signed one and 5.0 a
    // double.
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
    // The locale is made once, on first use, and shared by every later call; strtod_l then reads
    // '.' as the decimal point even when the process locale uses ','.
    static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    // strtod_l needs a NUL-terminated string, which a string_view does not give. scan_number has
    // already checked the token, so the whole copy is one number.
    std::string copy(text);
    return strtod_l(copy.c_str(), nullptr, c_locale);
}


using PathSegment = std::variant<std::string, std::size_t>;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The reader

class JsonReader::Cursor {
public:
    // The text is viewed, not copied: it must outlive the cursor.
    explicit Cursor(std::string_view text) : text_(text) {}

    // Call this only after a reader returned false; error_ holds a value only once fail has run.
    const Error& error() const { return *error_; }

    // --- the record level ---

    // Reads a record from its object form or its array form (one element per member, in
    // declaration order). `read_field(index)` decodes the value of one member.
    template <class ReadMember>
    bool read_record(std::string_view record_name, std::span<const FieldSpec> fields, ReadMember read_field) {
        // The first byte after white space chooses the form. Anything else, such as a string or a
        // number, is read and refused as "invalid type: ..., expected struct <name>".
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
        // Only a quoted string is accepted. The opening mark is consumed here, and the rest, with
        // its escapes decoded, is appended to out.
        auto next = peek_after_space();
        if (!next) return fail_at_next(kEofValue);
        if (*next != '"') return refuse_found_value("a string");
        ++pos_;
        return read_string_body(&out, /*skipping=*/false);
    }

    bool read_optional_string(std::optional<std::string>& out) {
        // null leaves out empty, and any other value must be a string. A word that starts with 'n'
        // but is not null fails as expected ident, not as a wrong type.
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
        // The sign is consumed here. read_number still puts it in the token, because it starts one
        // byte back when positive is false.
        const bool negative = *next == '-';
        if (!negative && !is_digit(*next)) return refuse_found_value("u64");
        Number number;
        if (negative) ++pos_;
        if (!read_number(!negative, number)) return false;
        // Only non-negative integers fit. "-0" reads as Unsigned 0 and is accepted; "-3" is Signed
        // and refused as invalid value; "3.0", "1e2" and 18446744073709551616 (too large for u64,
        // so read as floating point) are refused as invalid type.
        switch (number.kind) {
            case Number::Kind::Unsigned: out = number.unsigned_value; return true;
            case Number::Kind::Signed: return fail_data("invalid value: " + number.describe() + ", expected u64");
            case Number::Kind::Float: break;
        }
        return fail_data("invalid type: " + number.describe() + ", expected u64");
    }

    // Each element must be a string. Elements are appended, so whatever out held before stays in
    // front of them.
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
        // Each element is read under its index in the path, so an error in the third element names
        // it [2].
        if (!enter_container()) return false;
        bool first = true;
        for (std::size_t index = 0;; ++index) {
            auto more = next_element(first);
            if (!more) return false;
            if (!*more) break;
            PathScope scope(path_, index);
            if (!read_one()) return false;
        }
        // The loop stops only when next_element saw ']'; end_array consumes it and gives back the
        // nesting level.
        return end_array();
    }

    // Only an object is accepted here, and its member values may be any JSON.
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
            // For null, true and false only the first letter picks the word, and expect_word
            // checks the rest. "nul" at the end fails with EOF while parsing a value, and "nope"
            // fails as expected ident.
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
        // A '-' is consumed before read_number. *next still holds it, so positive is false.
        if (*next == '-' || is_digit(*next)) {
            Number number;
            if (*next == '-') ++pos_;
            if (!read_number(*next != '-', number)) return false;
            out = number.to_json();
            return true;
        }
        // Any other byte, such as ',' or a bare word, cannot start a value.
        return fail_at_next(kExpectedValue);
    }

private:
    // Pushes a member name or an array position for the time a value is read.
    class PathScope {
    public:
        // Each segment is built in place: moving a whole variant in made g++ warn that its
        // string might be read uninitialised.
        PathScope(std::vector<PathSegment>& path, std::size_t index) : path_(path) {
            path_.emplace_back(std::in_place_index<1>, index);
        }
        PathScope(std::vector<PathSegment>& path, const std::string& key) : path_(path) {
            path_.emplace_back(std::in_place_index<0>, key);
        }
        // Popping in the destructor keeps path_ matching the nesting on every return, failures
        // included. fail builds its text while the scope is still alive, so the failing member
        // appears in the message.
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

    // Moves pos_ past JSON white space (space, tab, newline, carriage return) and returns the next
    // byte, or nullopt at the end. The space stays consumed even when the caller then fails.
    std::optional<char> peek_after_space() {
        while (!at_end() && is_space(text_[pos_])) ++pos_;
        return peek();
    }

    // --- errors ---

    std::string path_text() const {
        // Names are joined with '.', and indexes are attached in brackets without one. Example:
        // the path items, 2, name gives items[2].name.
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

    // Later failures leave the stored error unchanged, so the message stays the one closest to the
    // cause. The result is always false, so callers can write return fail(...).
    bool fail(ErrorKind kind, std::string_view message, std::size_t offset) {
        if (!error_) {
            std::string path = path_text();
            std::string text = path.empty() ? std::string() : path + ": ";
            text += message;
            text += position_text(offset);
            error_ = Error{kind, std::move(text)};
        }
        return false;
    }

    // A problem with the byte just consumed (or the end of the text).
    bool fail_here(std::string_view message) { return fail(ErrorKind::Syntax, message, pos_); }
    // A problem with the next byte, which is counted as seen.
    bool fail_at_next(std::string_view message) {
        // The offset is capped at the text's size, so a failure at the end reports the last
        // position.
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
        // Scalars are consumed to name them and may fail first with their own syntax error, for
        // example a malformed string or number. Arrays and objects are named without being
        // consumed. A found string appears in quoted form, as in invalid type: string "7",
        // expected u64.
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
                // This is also reached at the end of the text, where value_or gives '\0', and it
                // then fails as expected value.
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
        // Each byte is consumed before it is compared, so a mismatch is reported just after the
        // wrong byte.
        for (char expected : rest) {
            if (at_end()) return fail_here(kEofValue);
            if (text_[pos_++] != expected) return fail_here(kExpectedIdent);
        }
        return true;
    }

    template <class T>
    bool read_null(std::optional<T>& out) {
        // Called with 'n' next. out is reset only after the whole word has been checked.
        ++pos_;
        if (!expect_word("ull")) return false;
        out.reset();
        return true;
    }

    // Scans the number syntax; the sign is already consumed. `skipping` only changes the text
    // reported when the body ends inside the number.
    bool scan_number(bool skipping, bool& has_fraction_or_exponent) {
        // The EOF text is used only when the text ends inside the number. Example: "1." at the end
        // fails as EOF while parsing a value when reading, and as invalid number when skipping.
        const std::string_view at_end_text = skipping ? kInvalidNumber : kEofValue;
        has_fraction_or_exponent = false;
        if (at_end()) return fail_here(at_end_text);
        char first = text_[pos_++];
        // A leading zero stands alone: "01" fails at the 1, while "0.5" and "0e3" go on.
        if (first == '0') {
            if (peek() && is_digit(*peek())) return fail_at_next(kInvalidNumber);
        } else if (first >= '1' && first <= '9') {
            while (peek() && is_digit(*peek())) ++pos_;
        } else {
            return fail_here(kInvalidNumber);
        }
        // A '.' needs at least one digit after it, so "1.x" fails as invalid number.
        if (peek() == '.') {
            ++pos_;
            has_fraction_or_exponent = true;
            if (!peek()) return fail_at_next(at_end_text);
            if (!is_digit(*peek())) return fail_at_next(kInvalidNumber);
            while (peek() && is_digit(*peek())) ++pos_;
        }
        // The exponent may carry one sign and needs a digit after it: "1ex" and "1e+x" fail as
        // invalid number.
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
        // For a negative number the token starts at the '-' already consumed, so the floating
        // point parse sees the sign.
        const std::size_t start = positive ? pos_ : pos_ - 1;
        bool is_float = false;
        if (!scan_number(false, is_float)) return false;
        std::string_view token = text_.substr(start, pos_ - start);
        if (!is_float) {
            std::uint64_t magnitude = 0;
            std::string_view digits = positive ? token : token.substr(1);
            // from_chars fails with an out-of-range error for magnitudes above 2^64-1, and those
            // fall through to floating point.
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
            (void)end;
            if (ec == std::errc{}) {
                constexpr std::uint64_t kMinSignedMagnitude = std::uint64_t{1} << 63;
                // -0 is the integer 0.
                if (positive || magnitude == 0) {
                    out.kind = Number::Kind::Unsigned;
                    out.unsigned_value = magnitude;
                    return true;
                }
                // A negative integer fits when its magnitude is at most 2^63. Exactly 2^63 is the
                // int64 minimum, which cannot be reached by negating a positive int64, so it is
                // set directly. -9223372036854775809 is past the limit and becomes a double.
                if (magnitude <= kMinSignedMagnitude) {
                    out.kind = Number::Kind::Signed;
                    out.signed_value = magnitude == kMinSignedMagnitude
                                           ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
                    return true;
                }
                // Integers below the signed range become floating point.
            }
        }
        // Floats and integers too large for either integer kind take this path. 1e400 overflows to
        // infinity and is refused as number out of range. Only infinity is tested, so an underflow
        // is kept.
        out.kind = Number::Kind::Float;
        out.float_value = parse_double(token);
        if (std::isinf(out.float_value)) return fail_here(kNumberOutOfRange);
        return true;
    }

    // Checks the syntax only and builds no value, so out-of-range numbers such as 1e400 pass when
    // skipped.
    bool skip_number() {
        bool is_float = false;
        if (peek() == '-') ++pos_;
        return scan_number(true, is_float);
    }

    // Four hexadecimal digits of a \u escape.
    bool read_hex4(std::uint32_t& out) {
        // With fewer than four bytes left the string cannot be closed either, so the position
        // moves to the end and the error is EOF while parsing a string.
        if (text_.size() - pos_ < 4) {
            pos_ = text_.size();
            return fail_here(kEofString);
        }
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, value, 16);
        // The four bytes must all be hexadecimal digits; a leading sign is refused explicitly.
        const bool complete = ec == std::errc{} && end == text_.data() + pos_ + 4 && text_[pos_] != '-' &&
                              text_[pos_] != '+';
        // pos_ moves past all four bytes even when they are bad, so the error is reported after
        // the escape.
        pos_ += 4;
        if (!complete) return fail_here(kInvalidEscape);
        out = value;
        return true;
    }

    // Encodes one code point in 1 to 4 bytes, chosen by its range. Example: U+00E9 becomes C3 A9,
    // and U+1F600 becomes F0 9F 98 80.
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
        // When skipping, any four hex digits pass and nothing is decoded, so surrogates are not
        // paired.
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
            // Each pass gathers one run of raw bytes up to the next quotation mark, backslash,
            // control byte or end, and then handles that byte.
            const std::size_t run_start = pos_;
            bool plain = true;  // only plain ASCII so far: nothing to check as UTF-8
            while (!at_end()) {
                // plain_ascii_prefix jumps over plain ASCII. A byte it stops on that is not a
                // stopper is 0x80 or above and is stepped over one at a time.
                pos_ += plain_ascii_prefix(text_.substr(pos_));
                if (at_end()) break;
                auto byte = static_cast<unsigned char>(text_[pos_]);
                if (byte == '"' || byte == '\\' || byte < 0x20) break;
                plain = false;
                ++pos_;
            }
            std::string_view run = text_.substr(run_start, pos_ - run_start);
            // Only runs with a byte of 0x80 or above are checked as UTF-8. A failure is only
            // remembered, so an unterminated string still reports EOF rather than invalid code
            // point.
            if (valid_utf8 && !plain && !is_valid_utf8(run)) valid_utf8 = false;
            if (out) out->append(run);
            if (at_end()) return fail_here(kEofString);
            // A raw byte below 0x20, such as a literal newline, fails as control character.
            char c = text_[pos_++];
            if (c == '"') return valid_utf8 ? true : fail_here(kInvalidCodePoint);
            if (c != '\\') return fail_here(kControlCharacter);
            if (!read_escape(out, skipping)) return false;
        }
    }

    // --- containers ---

    // Enters the array or object at the current byte, within the nesting limit.
    bool enter_container() {
        // The counter is lowered before the check. With a limit of N, the Nth open container
        // brings it to zero and fails, so N-1 levels fit; end_array and end_object give each level
        // back.
        if (--depth_left_ == 0) return fail_at_next(kRecursionLimit);
        ++pos_;
        return true;
    }

    // Turns a failure into the "no answer" of the two functions below.
    static std::optional<bool> stop(bool) { return std::nullopt; }

    // Whether another element follows in an array; nullopt after an error.
    std::optional<bool> next_element(bool& first) {
        // For the first element nothing is consumed, because the element starts there: "[,1]"
        // fails when the element is read, as expected value. Each later element needs a ',',
        // consumed here, and "[1,]" fails as trailing comma.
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
        // Returns true with the key's quotation mark still next, and read_key consumes it. "{,}"
        // fails at once as key must be string, and "{"a":1,}" fails as trailing comma.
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
        // Also reached after the last field of a record array, where a ',' means more elements
        // than fields. For two fields, [1,2,3] fails as trailing characters and [1,2,] as trailing
        // comma.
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
        // next_key left the '}' unconsumed; it is taken here and the nesting level is given back.
        ++pos_;
        ++depth_left_;
        return true;
    }

    bool read_array_value(nlohmann::json& out) {
        // Recursion through read_value is bounded, because each level passes enter_container.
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
                    // true marks an object, so the closer to expect and the need for a key both
                    // follow from open.back().
                    open.push_back(*next == '{');
                    opened = true;
                    break;
                default:
                    if (*next != '-' && !is_digit(*next)) return fail_at_next(kExpectedValue);
                    if (!skip_number()) return false;
            }
            // A scalar outside any container is complete at once.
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
            // Inside an object each new member starts with a key and a colon, read here before the
            // loop reads its value.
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

    template <class ReadMember>
    bool read_record_array(std::string_view record_name, std::span<const FieldSpec> fields, ReadMember& read_field) {
        // Exactly fields.size() elements are read, each under its index. Fewer fail at the ']':
        // for two fields, [1] in struct S gives "invalid length 1, expected struct S with 2
        // elements".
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

    template <class ReadMember>
    bool read_record_object(std::span<const FieldSpec> fields, ReadMember& read_field) {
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
            // A repeated known member fails before its colon. A repeated unknown member is skipped
            // again without complaint.
            if (index < fields.size() && seen[index]) {
                return fail_data_at_close('}', "duplicate field `" + key + "`");
            }
            if (!expect_colon()) return false;
            PathScope scope(path_, key);
            // Unknown members are still checked as JSON and moved past, with their key in the path
            // for any error.
            if (index == fields.size()) {
                if (!skip_value()) return false;
                continue;
            }
            seen[index] = true;
            if (!read_field(*this, index)) return false;
        }
        // Required fields are checked only after the '}' has been seen, in declaration order, so
        // the first missing one is named.
        for (std::size_t index = 0; index < fields.size(); ++index) {
            if (fields[index].required && !seen[index]) {
                return fail_data_at_close('}', "missing field `" + std::string(fields[index].name) + "`");
            }
        }
        return end_object();
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    // Counts down for each open container; see enter_container.
    int depth_left_ = kNestingLimit;
    // The member names and array positions of the value being read, used only in error text.
    std::vector<PathSegment> path_;
    // Empty until the first failure, and from then on it keeps that failure.
    std::optional<Error> error_;

};

// JsonReader owns its Cursor through a unique_ptr, and the text must outlive both.
JsonReader::JsonReader(std::string_view text) : cursor_(std::make_unique<Cursor>(text)) {}

JsonReader::~JsonReader() = default;

const JsonReader::Error& JsonReader::error() const { return cursor_->error(); }

bool JsonReader::read_record(std::string_view record_name, std::span<const FieldSpec> fields,
                             const ReadField& read_field) {
    // The cursor calls back with itself, but read_field gets the JsonReader. Its forwarding
    // members reach the same cursor, so nested reads go on at the same position, depth and path.
    return cursor_->read_record(record_name, fields,
                                [&](Cursor&, std::size_t index) { return read_field(*this, index); });
}

// Each of these forwards to the cursor and returns false, with the error stored, on failure.
bool JsonReader::expect_end() { return cursor_->expect_end(); }
bool JsonReader::read_string(std::string& out) { return cursor_->read_string(out); }
bool JsonReader::read_optional_string(std::optional<std::string>& out) { return cursor_->read_optional_string(out); }
bool JsonReader::read_optional_u64(std::optional<std::uint64_t>& out) { return cursor_->read_optional_u64(out); }
bool JsonReader::read_string_list(std::vector<std::string>& out) { return cursor_->read_string_list(out); }
bool JsonReader::read_json_map(nlohmann::json& out) { return cursor_->read_json_map(out); }

}  // namespace tw::proxy
