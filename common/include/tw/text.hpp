// Text helpers shared by both programs.
#pragma once

#include <exception>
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

// The debug form of a text, the one rule for every program that shows a text in it (log values,
// error debug forms, the parameter decoder's "invalid type" message): the text in double quotes,
// a backslash and a quotation mark each preceded by a backslash, tab, line feed, carriage return and
// NUL as \t \n \r \0, and as \u{..} with its code point in lower-case hexadecimal every other
// character that is not printable (controls, format characters such as U+202E or U+200B, separators
// other than the ASCII space, private use, unassigned code points) and every grapheme-extending one
// (combining marks): \u{1b}, \u{202e}, \u{301}. All else stands as it is. Invalid UTF-8 sequences
// are written as U+FFFD.
std::string debug_quoted(std::string_view text);

// Appends the text with the escapes of debug_quoted, except that quotation marks and backslashes
// stay as they are; no quotation marks around it.
void append_debug_escaped(std::string& out, std::string_view text);

// The text of an exception for a log line or an error: what() of a std::exception, else
// "unknown exception".
std::string exception_text(const std::exception_ptr& failure);

// "%XY" escapes become bytes ("+" a space too, for form data); a "%" that starts no valid escape
// stays as it is. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Case-insensitive ASCII comparison (header names, schemes).
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace tw
