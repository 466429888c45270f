// Unicode character properties and case mapping, from ICU: the one source of Unicode data for
// both programs (no hand-written tables).
#pragma once

#include <string>
#include <string_view>

namespace tw::unicode {

// White_Space: tab, line feed, vertical tab, form feed, carriage return, space, next line,
// no-break space, the space separators, line and paragraph separators.
bool is_white_space(char32_t code_point);

// Grapheme_Extend: combining marks and the other characters that attach to the one before.
bool is_grapheme_extend(char32_t code_point);

// Printable: every character except controls (Cc), format characters (Cf), surrogates (Cs),
// private use (Co), unassigned code points (Cn) and separators (Zs, Zl, Zp), the ASCII space
// excepted.
bool is_printable(char32_t code_point);

// Full lower-case mapping of UTF-8 text, independent of any locale (one character may become
// several: U+0130 gives "i" and U+0307). Invalid sequences become U+FFFD.
std::string to_lower(std::string_view text);

}  // namespace tw::unicode
