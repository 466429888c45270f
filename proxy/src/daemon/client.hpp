// The one runner of the device tool: every `npx tapwell ...` of the proxy starts here.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tw/process.hpp"
#include "tw/result.hpp"

namespace tw::proxy::daemon {

// `npx tapwell <args...>`, started directly, standard input from /dev/null, both outputs captured,
// and npx told never to download anything (npm_config_yes=false).
process::Command tool_command(std::vector<std::string> args);

// `npx tapwell --version`, both outputs captured, no time limit.
boost::asio::awaitable<Result<process::Output, process::Error>> run_tool_version();

// Whether the version query exits with code 0 (the health route's test).
boost::asio::awaitable<bool> probe_tool_version();

}  // namespace tw::proxy::daemon
