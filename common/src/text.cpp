#include "tw/text.hpp"

#include <charconv>
#include <cstdint>

#include "tw/unicode.hpp"

namespace tw {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view bytes, char32_t* code_point = nullptr) {
    // Callers pass a non-empty view; byte(0) is read without a check.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        if (code_point) *code_point = lead;
        return 1;
    }
    std::size_t length;
    char32_t value;
    // The allowed range of the second byte, narrowed for E0 (no overlong three-byte forms), ED (no
    // surrogates), F0 (no overlong four-byte forms) and F4 (nothing above U+10FFFF).
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 could only encode ASCII in an overlong form, so two-byte leads start at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (bytes.size() < length) {
        // A truncated sequence: invalid, whatever comes next.
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(i);
        unsigned char min = i == 1 ? low : 0x80, max = i == 1 ? high : 0xBF;
        if (next < min || next > max) return 0;
        // Each continuation byte adds six bits: for E2 82 AC, value goes from 0x2 to 0x82 to
        // 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    if (code_point) *code_point = value;
    return length;
}

// How many bytes an invalid sequence at the start spans (the maximal subpart rule).
std::size_t invalid_prefix_length(std::string_view bytes) {
    auto lead = static_cast<unsigned char>(bytes[0]);
    // The length is expected from the lead alone; a lead that is itself invalid (a continuation
    // byte, C0, C1, or F5 and above) spans one byte.
    std::size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
    if (expected == 1 || lead > 0xF4) return 1;
    std::size_t i = 1;
    // Counts the lead plus each following byte that could still continue it, up to the first that
    // cannot or the end of input. For E0 80, the 80 is below A0, so one byte is replaced and the
    // 80 is then replaced on its own; a truncated E2 82 at the end becomes a single U+FFFD.
    for (; i < expected && i < bytes.size(); ++i) {
        auto next = static_cast<unsigned char>(bytes[i]);
        unsigned char low = 0x80, high = 0xBF;
        if (i == 1) {
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        if (next < low || next > high) break;
    }
    return i;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    // Valid input keeps its length, but each replacement writes three bytes, so a run of invalid
    // single bytes can triple in size.
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t length = utf8_sequence_length(bytes);
        if (length) {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        } else {
            // U+FFFD, the replacement character, encoded in UTF-8.
            text += "\xEF\xBF\xBD";
            bytes.remove_prefix(invalid_prefix_length(bytes));
        }
    }
    return text;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t length = utf8_sequence_length(bytes);
        if (!length) return false;
        bytes.remove_prefix(length);
    }
    return true;
}

bool is_unicode_space(char32_t c) { return unicode::is_white_space(c); }

std::string_view trim_unicode_space(std::string_view text) {
    // Leading.
    while (!text.empty()) {
        char32_t c = 0;
        std::size_t length = utf8_sequence_length(text, &c);
        // The loop also stops at an invalid sequence, so invalid bytes are never trimmed away.
        if (!length || !is_unicode_space(c)) break;
        text.remove_prefix(length);
    }
    // Trailing: step back to the start of the last character.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        char32_t c = 0;
        std::size_t length = utf8_sequence_length(text.substr(start), &c);
        // The character must end exactly at the end of the text: for "A" followed by a stray 80,
        // the search goes back to the A, decodes one byte, 0 + 1 != 2, and trimming stops.
        if (!length || start + length != text.size() || !is_unicode_space(c)) break;
        text.remove_suffix(length);
    }
    return text;
}

std::string hex_encode(std::string_view bytes) {
    // Two lowercase digits per byte, high nibble first: the byte 0xA7 gives "a7".
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

namespace {

// Whether the debug form writes the character as a \u{..} escape.
bool is_debug_escaped(char32_t c) { return !unicode::is_printable(c) || unicode::is_grapheme_extend(c); }

void append_unicode_escape(std::string& out, char32_t c) {
    char digits[8];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(c), 16);
    out += "\\u{";
    out.append(digits, end);
    out += '}';
}

// Appends the text in the debug form, without the surrounding quotation marks; with `quote_marks`,
// quotation marks and backslashes are escaped too. Invalid sequences are written as U+FFFD.
template <bool quote_marks>
void append_escaped(std::string& out, std::string_view text) {
    std::size_t plain_from = 0;  // start of the bytes not yet copied
    // Copies the unchanged bytes before `at` in one append rather than byte by byte.
    auto flush = [&](std::size_t at) { out.append(text.substr(plain_from, at - plain_from)); };
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        // Fast path that needs no decoding; with quote_marks set, a quote or backslash falls
        // through so it can be escaped.
        if (byte >= 0x20 && byte < 0x7F && !(quote_marks && (byte == '"' || byte == '\\'))) {
            ++at;  // printable ASCII, the common case
            continue;
        }
        char32_t c = 0;
        // Control bytes, DEL and non-ASCII bytes are decoded here; control characters decode to
        // themselves and get escaped below.
        const std::size_t length = utf8_sequence_length(text.substr(at), &c);
        if (length == 0) {
            flush(at);
            out += "\xEF\xBF\xBD";
            at += invalid_prefix_length(text.substr(at));
            plain_from = at;
            continue;
        }
        std::string_view escape;
        switch (c) {
            case '\\': escape = "\\\\"; break;
            case '"': escape = "\\\""; break;
            case '\t': escape = "\\t"; break;
            case '\n': escape = "\\n"; break;
            case '\r': escape = "\\r"; break;
            case '\0': escape = "\\0"; break;
            default: break;
        }
        // A printable non-ASCII character such as é stays in the plain run as its UTF-8 bytes.
        if (escape.empty() && !is_debug_escaped(c)) {
            at += length;
            continue;
        }
        flush(at);
        if (!escape.empty()) out += escape;
        else append_unicode_escape(out, c);
        at += length;
        plain_from = at;
    }
    // Copies the last plain run, up to the end of the text.
    flush(text.size());
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    append_escaped<true>(out, text);
    out += '"';
    return out;
}

// Without quote_marks, quotation marks and backslashes are copied as they are.
void append_debug_escaped(std::string& out, std::string_view text) { append_escaped<false>(out, text); }

namespace {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// A % followed by two hex digits of either case becomes that byte; any other %, including one too
// close to the end, is kept as it is.
std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A literal plus becomes a space only on request; an encoded %2B still decodes to a plus.
        if (c == '+' && plus_as_space) {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
                   hex_digit_value(text[i + 2]) >= 0) {
            // %2F gives 2 * 16 + 15 = 47, a slash; the decoded bytes are not checked for valid
            // UTF-8.
            bytes += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return bytes;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        // Only A to Z are folded, by adding 32 ('A' is 65, 'a' is 97); bytes at or above 0x80 must
        // match exactly.
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

std::string exception_text(const std::exception_ptr& failure) {
    try {
        // Expects a non-null pointer; rethrowing lets the catch clauses find a std::exception and
        // its what() text, and anything else gives a fixed message.
        std::rethrow_exception(failure);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace tw
