// The bearer token rule: one comparison, one header rule, one layer.
#pragma once

#include <string_view>

#include "server/router.hpp"
#include "state.hpp"

namespace tw::proxy {

// Compares in time that depends only on the configured token's length; empty never matches.
bool constant_time_eq(std::string_view presented, std::string_view configured);

// Whether the first Authorization header is "Bearer " followed by exactly the token.
bool bearer_token_matches(const http::Request& request, std::string_view token);

// The /api group's outermost layer: refuses with Unauthorized before anything else runs.
http::Layer require_bearer_token(AppState state);

}  // namespace tw::proxy
