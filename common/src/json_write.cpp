/*
 * Turns doubles and byte strings into JSON text. shortest_double_text lays out the shortest
 * round-trip digits from std::to_chars as plain decimals or an exponent form, and
 * append_json_string wraps escaped text in quotation marks, passing text that is not valid UTF-8
 * through lossy_utf8 first.
 */
#include "tw/json_write.hpp"

#include "tw/text.hpp"

namespace tw {

std::string shortest_double_text(double value) {
    // NaN and the infinities have no JSON number form, so they become null.
    if (!std::isfinite(value)) return "null";
    std::string text;
    // The sign is taken from the sign bit, so negative zero comes out as -0.0.
    if (std::signbit(value)) text += '-';
    value = std::fabs(value);
    if (value == 0.0) return text + "0.0";

    // d.ddde[-]x: the shortest digits and the exponent of the first one.
    char buffer[64];
    // Scientific format with no precision gives the shortest digits that read back as the same
    // double, e.g. 1.234e+01 for 12.34.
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
    // Traced for 12.34: digits is 1234 and exponent 1, so kk is 2 and k is -2, taking the second
    // branch to give 12.34.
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

namespace {

// Copies runs of ordinary bytes whole and escapes only control bytes, the quotation mark and the
// backslash; bytes of 0x80 and above pass through unchanged.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        // Flushes the run of unescaped bytes before this one; run then points past the escaped
        // byte.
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
                out += hex[byte & 0xF];
        }
    }
    out.append(text.substr(run));
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    if (is_valid_utf8(text)) {
        append_escaped(out, text);
    } else {
        append_escaped(out, lossy_utf8(text));
    }
    out += '"';
}

}  // namespace tw
