// The start-up sequence: options in, a serving listener out.
#pragma once

#include <string>

#include <boost/asio/io_context.hpp>

#include "config.hpp"

namespace tw::proxy {

// Runs the start-up sequence and then serves until the process is ended from outside.
// Gives the exit status: 1 after a failed start-up (with its "Error: ..." line on stderr).
int run_proxy(boost::asio::io_context& runtime, ProxyConfig config);

// "****" for tokens of 8 bytes or less, else the first 4 bytes, "..." and the last 4.
std::string mask_token(const std::string& token);

}  // namespace tw::proxy
