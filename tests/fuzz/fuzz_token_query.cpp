// Fuzzes the TokenQuery query-string decoder.
#include <cstddef>
#include <cstdint>

#include "fuzz_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view query(reinterpret_cast<const char*>(data), size);
    auto token = tw::proxy::decode_token_query(query);
    // The only refusal allowed is a 400 for a repeated token field, carrying exactly this message.
    if (!token) {
        tw::fuzz::require(token.error().status == 400);
        tw::fuzz::require(token.error().body == "Failed to deserialize query string: duplicate field `token`");
        return 0;
    }
    // A decoded token, when present, must pass check_text.
    if (token->token) tw::fuzz::check_text(*token->token);
    return 0;
}
