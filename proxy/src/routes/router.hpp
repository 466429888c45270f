#pragma once

#include <memory>

#include "server/router.hpp"
#include "state.hpp"

namespace tw::proxy::routes {

// The route table: the bearer-guarded /api group, the dashboard's lease list, the public routes.
std::shared_ptr<const http::Router> build_router(const AppState& state);

}  // namespace tw::proxy::routes
