// Fuzzes the log module's line writing: whatever the message and the field values hold, an event is
// exactly one line of well-formed UTF-8 whose only control bytes are its final line feed and, with colour
// on, the logger's own colour sequences; it holds no format character (U+202E, U+2066, U+200B, ...), no
// separator but the ASCII space (U+2028, U+00A0, ...) and no combining mark, each of them escaped; and
// it has exactly the event's fields, in order: a value is either quoted, and then reads back as the
// field's value, or holds no space, "=" or quotation mark.
//
// Input: one byte of settings (bit 0 colour, the rest the level), one byte of field kinds (bit i set: field i
// is a string value), then the message and up to eight field values, separated by 0xFF bytes (the one byte
// a value cannot hold here; every other invalid UTF-8 byte can).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>

#include "tw/log.hpp"

namespace {

using tw::log::Field;
using tw::log::FieldKind;
using tw::log::Level;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

constexpr std::string_view field_names[] = {"lease_id", "agent_id", "device_udid", "state_dir",
                                            "error",    "filename", "url",         "id"};

// The colour sequences the logger writes itself; every ESC in a coloured line starts one of them.
constexpr std::string_view colour_sequences[] = {"\x1b[0m",  "\x1b[2m",  "\x1b[3m",  "\x1b[31m",
                                                 "\x1b[32m", "\x1b[33m", "\x1b[34m", "\x1b[35m"};

__attribute__((no_sanitize("coverage"))) std::size_t colour_sequence_at(std::string_view line, std::size_t at) {
    for (auto sequence : colour_sequences)
        if (line.substr(at, sequence.size()) == sequence) return sequence.size();
    return 0;
}

// Length of the well-formed UTF-8 sequence at `at` (shortest form, no surrogates, at most U+10FFFF), or 0.
// Written here on purpose rather than taken from the code under test.
__attribute__((no_sanitize("coverage"))) std::size_t utf8_length(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) -> unsigned { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0; };
    auto tail = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
        return byte(i) >= low && byte(i) <= high;
    };
    unsigned lead = byte(0);
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
    if (lead == 0xE0) return tail(1, 0xA0) && tail(2) ? 3 : 0;
    if (lead == 0xED) return tail(1, 0x80, 0x9F) && tail(2) ? 3 : 0;
    if (lead >= 0xE1 && lead <= 0xEF) return tail(1) && tail(2) ? 3 : 0;
    if (lead == 0xF0) return tail(1, 0x90) && tail(2) && tail(3) ? 4 : 0;
    if (lead >= 0xF1 && lead <= 0xF3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
    if (lead == 0xF4) return tail(1, 0x80, 0x8F) && tail(2) && tail(3) ? 4 : 0;
    return 0;
}

// The code point of the well-formed sequence of `length` bytes at `at`.
__attribute__((no_sanitize("coverage"))) char32_t code_point_at(std::string_view text, std::size_t at,
                                                                std::size_t length) {
    auto byte = [&](std::size_t i) -> char32_t { return static_cast<unsigned char>(text[at + i]); };
    if (length == 1) return byte(0);
    char32_t c = byte(0) & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte(i) & 0x3F);
    return c;
}

// A character that a line must never hold as it is: controls, format characters, surrogates, private
// use, unassigned code points, separators other than the ASCII space, and combining marks. Asked of
// ICU here rather than of the code under test.
__attribute__((no_sanitize("coverage"))) bool hidden_character(char32_t c) {
    if (c == U' ') return false;
    constexpr std::uint32_t hidden = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK |
                                     U_GC_ZS_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK;
    const auto code = static_cast<UChar32>(c);
    return (U_GET_GC_MASK(code) & hidden) != 0 || u_hasBinaryProperty(code, UCHAR_GRAPHEME_EXTEND);
}

// One line of well-formed UTF-8, one line feed at its end, no hidden character (above) besides the
// colour sequences' ESC bytes; returns the number of colour sequences. Not instrumented: it checks,
// it is not under test.
__attribute__((noinline, no_sanitize("coverage"))) std::size_t check_one_line(std::string_view line) {
    require(!line.empty() && line.back() == '\n');
    std::size_t sequences = 0;
    for (std::size_t at = 0; at + 1 < line.size();) {
        auto c = static_cast<unsigned char>(line[at]);
        if (c == 0x1b) {
            std::size_t length = colour_sequence_at(line, at);
            require(length != 0);
            ++sequences;
            at += length;
            continue;
        }
        if (c >= 0x20 && c < 0x7f) {
            ++at;
            continue;
        }
        std::size_t length = utf8_length(line, at);
        require(length != 0);
        require(!hidden_character(code_point_at(line, at, length)));
        at += length;
    }
    return sequences;
}

__attribute__((no_sanitize("coverage"))) bool valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = utf8_length(text, at);
        if (!length) return false;
        at += length;
    }
    return true;
}

__attribute__((no_sanitize("coverage"))) void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Reads a quoted value at the start of `rest` (which starts with the quotation mark) back into the
// text it stands for, and removes it from `rest`.
__attribute__((no_sanitize("coverage"))) std::string read_quoted(std::string_view& rest) {
    std::string text;
    std::size_t at = 1;
    while (true) {
        require(at < rest.size());
        const char c = rest[at++];
        if (c == '"') break;
        if (c != '\\') {
            text += c;
            continue;
        }
        require(at < rest.size());
        const char escape = rest[at++];
        switch (escape) {
            case '\\': text += '\\'; break;
            case '"': text += '"'; break;
            case 'n': text += '\n'; break;
            case 'r': text += '\r'; break;
            case 't': text += '\t'; break;
            case '0': text += '\0'; break;
            case 'u': {
                require(rest.substr(at, 1) == "{");
                std::size_t close = rest.find('}', at);
                require(close != std::string_view::npos && close > at + 1 && close - at <= 7);
                char32_t c = 0;
                for (std::size_t i = at + 1; i < close; ++i) {
                    const char digit = rest[i];
                    require((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f'));
                    c = c * 16 + static_cast<char32_t>(digit <= '9' ? digit - '0' : digit - 'a' + 10);
                }
                require(c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
                append_utf8(text, c);
                at = close + 1;
                break;
            }
            default: require(false);
        }
    }
    rest.remove_prefix(at);
    return text;
}

// What follows the message: exactly " name=value" for each field, in order, then the line feed.
__attribute__((noinline, no_sanitize("coverage"))) void check_fields(std::string_view rest,
                                                                      const std::vector<Field>& fields, bool colour) {
    for (const auto& field : fields) {
        const std::string head = colour ? " \x1b[3m" + std::string(field.name) + "\x1b[0m=" : " " + std::string(field.name) + "=";
        require(rest.substr(0, head.size()) == head);
        rest.remove_prefix(head.size());
        const bool plain_text = field.value.find_first_of(" =\"") == std::string::npos;
        if (!rest.empty() && rest.front() == '"') {
            require(field.kind == FieldKind::string || !plain_text);
            std::string read_back = read_quoted(rest);
            // A value over the bound reads back cut, with the count of the bytes left out.
            if (valid_utf8(field.value) && field.value.size() <= tw::log::max_value_bytes) require(read_back == field.value);
        } else {
            require(field.kind == FieldKind::display && plain_text);
            const std::size_t end = rest.find_first_of(" \n");
            require(end != std::string_view::npos);
            require(rest.substr(0, end).find_first_of("=\"") == std::string_view::npos);
            rest.remove_prefix(end);
        }
    }
    require(rest == "\n");
}

// The line without its time stamp (27 characters, after the colour sequence when colour is on).
std::string_view without_time(std::string_view line, bool colour) {
    const std::size_t at = colour ? 4 : 0;
    require(line.size() > at + 27);
    return line.substr(at + 27);
}

// The next piece up to a 0xFF byte or the end; the rest after it.
std::string_view next_piece(std::string_view& rest) {
    const void* stop = std::memchr(rest.data(), 0xFF, rest.size());
    std::size_t length = stop ? static_cast<std::size_t>(static_cast<const char*>(stop) - rest.data()) : rest.size();
    std::string_view piece = rest.substr(0, length);
    rest.remove_prefix(stop ? length + 1 : length);
    return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::vector<Field> fields;  // storage kept for the whole run
    if (size < 2) return 0;
    const bool colour = data[0] & 1;
    const auto level = static_cast<Level>((data[0] >> 1) % 5);
    const unsigned kinds = data[1];
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::string_view message = next_piece(rest);
    fields.clear();
    while (!rest.empty() && fields.size() < std::size(field_names)) {
        FieldKind kind = (kinds >> fields.size()) & 1 ? FieldKind::string : FieldKind::display;
        fields.push_back(Field{field_names[fields.size()], std::string(next_piece(rest)), kind});
    }

    std::string line = tw::log::format_line(level, "tw_proxy::fuzz", message, fields, colour);
    std::size_t sequences = check_one_line(line);
    require(sequences == (colour ? 6 + 2 * fields.size() : 0));

    // The same event without fields ends where the fields begin (the time stamps differ).
    std::string bare = tw::log::format_line(level, "tw_proxy::fuzz", message, {}, colour);
    std::string_view head = without_time(bare, colour);
    head.remove_suffix(1);
    std::string_view after_message = without_time(line, colour);
    require(after_message.substr(0, head.size()) == head);
    after_message.remove_prefix(head.size());
    check_fields(after_message, fields, colour);
    return 0;
}
