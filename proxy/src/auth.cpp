/*
 * Checks a request's bearer token: a comparison whose running time depends only on the configured
 * token's length, a header check built on it, and an HTTP layer that refuses with Unauthorized
 * before calling the next handler.
 */
#include "auth.hpp"

namespace tw::proxy {
namespace {

// An identity the optimiser cannot see through, so the loops below never exit early.
bool barrier(bool value) {
    // The empty asm takes the value in and out of a register, so the compiler must treat it as
    // read and possibly changed and cannot shorten the loops.
    asm volatile("" : "+r"(value));
    return value;
}

}  // namespace

bool constant_time_eq(std::string_view presented, std::string_view configured) {
    if (presented.empty() || configured.empty()) return false;
    bool equal = true;
    // On a length mismatch the loop still runs configured.size() steps, so a wrong length costs as
    // long as a right one.
    if (presented.size() != configured.size()) {
        for (std::size_t i = 0; i < configured.size(); ++i) equal = barrier(equal && true);
        barrier(equal);
        return false;
    }
    // Bitwise & rather than &&, so every byte is compared even after the first mismatch.
    for (std::size_t i = 0; i < configured.size(); ++i) equal = equal & barrier(presented[i] == configured[i]);
    return barrier(equal);
}

bool bearer_token_matches(const http::Request& request, std::string_view token) {
    constexpr std::string_view scheme = "Bearer ";
    auto value = request.text_header("authorization");
    // The scheme is matched case-sensitively with exactly one space: "bearer abc" or "Bearer  abc"
    // never match.
    if (!value || value->substr(0, scheme.size()) != scheme) return false;
    return constant_time_eq(value->substr(scheme.size()), token);
}

http::Layer require_bearer_token(AppState state) {
    return [state = std::move(state)](http::Request& request,
                                      const http::Handler& next) -> boost::asio::awaitable<http::HandlerResult> {
        if (!bearer_token_matches(request, *state.token)) co_return err(ApiError::unauthorized());
        co_return co_await next(request);
    };
}

}  // namespace tw::proxy
