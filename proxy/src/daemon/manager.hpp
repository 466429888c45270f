// The start-up check of the device tool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "state.hpp"

namespace tw::proxy::daemon {

// Runs `npx tapwell --version`; on success logs the version and fills the slot.
boost::asio::awaitable<Result<Unit, ApiError>> check_tool_cli(DaemonManager& manager);

}  // namespace tw::proxy::daemon
