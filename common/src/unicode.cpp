/*
 * Thin wrappers over ICU that answer character-property questions for single code points and
 * lower-case UTF-8 text in the root locale.
 */
#include "tw/unicode.hpp"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tw::unicode {

bool is_white_space(char32_t code_point) {
    return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE);
}

bool is_grapheme_extend(char32_t code_point) {
    return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_GRAPHEME_EXTEND);
}

bool is_printable(char32_t code_point) {
    // A plain space is in category Zs, which is masked out below, but still counts as printable;
    // other space separators, line and paragraph separators, controls, format characters,
    // surrogates, private-use and unassigned code points do not.
    if (code_point == U' ') return true;
    constexpr std::uint32_t not_printable = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK |
                                            U_GC_ZS_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK;
    return (U_GET_GC_MASK(static_cast<UChar32>(code_point)) & not_printable) == 0;
}

std::string to_lower(std::string_view text) {
    auto unicode_text = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale gives the language-neutral mappings, so the result does not depend on the
    // process locale.
    unicode_text.toLower(icu::Locale::getRoot());
    std::string lower;
    unicode_text.toUTF8String(lower);
    return lower;
}

}  // namespace tw::unicode
