// Fuzzes the log module's line writing: whatever the message and the field values hold, an event is
// exactly one line of well-formed UTF-8 without line or paragraph separators (U+2028, U+2029), whose only
// control bytes are its final line feed and, with colour on, the logger's own colour sequences.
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

// One line of well-formed UTF-8, one line feed at its end, no other control character (C0, DEL, C1)
// and no line or paragraph separator; returns the number of colour sequences. Not instrumented: it
// checks, it is not under test.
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
        require(c >= 0x20 && c != 0x7f);
        if (c == 0xc2) require(static_cast<unsigned char>(line[at + 1]) >= 0xa0);  // no C1 control
        std::size_t length = utf8_length(line, at);
        require(length != 0);
        if (length == 3) require(line.substr(at, 3) != "\xE2\x80\xA8" && line.substr(at, 3) != "\xE2\x80\xA9");
        at += length;
    }
    return sequences;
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
    return 0;
}
