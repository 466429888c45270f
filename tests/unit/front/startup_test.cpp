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
        {"ab\xC3\xA9" "defgh\xC3\xA9z", "ab...\xC3\xA9z"},  // never cuts a character in two
    };
    for (const auto& c : cases) EXPECT_EQ(tw::proxy::mask_token(c.token), c.shown) << c.token;
}
