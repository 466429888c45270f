/*
 * Checks that mask_token fully masks tokens of eight bytes or fewer and shows four bytes on each
 * side from nine bytes up.
 */
#include <gtest/gtest.h>

#include "startup.hpp"

TEST(MaskToken, ShowsFourBytesOnEachSideOnlyForLongTokens) {
    struct Case {
        std::string token, shown;
    } cases[] = {
        {"", "****"},
        {"12345678", "****"},
        {"123456789", "1234...6789"},
        {"0123456789abcdef0123456789abcdef0123456789abcdef", "0123...cdef"},
        {"abc\xC3\xA9mi\xC3\xA9xyz", "abc...xyz"},  // never cuts a character in two
    };
    // Streaming the token into the failure message shows which input broke.
    for (const auto& c : cases) EXPECT_EQ(tw::proxy::mask_token(c.token), c.shown) << c.token;
}
