// Text helpers shared by both programs.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Whether the code point counts as white space in the Unicode sense (White_Space property).
bool is_unicode_space(char32_t code_point);

// Removes leading and trailing Unicode white space from valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::string_view bytes);

// The text in double quotes, as a debug form shows it: quotation marks and backslashes escaped,
// line breaks and tabs as \n \r \t, NUL as \0, other control characters (C0, DEL, C1) and the line
// and paragraph separators (U+2028, U+2029) as \u{..}.
std::string debug_quoted(std::string_view text);

// Appends the text with the escapes of debug_quoted for control characters and separators only:
// quotation marks and backslashes stay as they are.
void append_debug_escaped(std::string& out, std::string_view text);

// "%XY" escapes become bytes ("+" a space too, for form data); a "%" that starts no valid escape
// stays as it is. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Case-insensitive ASCII comparison (header names, schemes).
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace tw
