// tw_proxy: lends the device tool to agents over HTTP.
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "startup.hpp"
#include "tw/runtime.hpp"

int main(int argc, char** argv) {
    // Before any thread or child starts, whatever the parent left: children's statuses can be collected.
    tw::set_signal_dispositions();
    auto config = tw::proxy::parse_proxy_config(argc, argv);

    std::optional<boost::asio::io_context> runtime;
    try {
        runtime.emplace(1);  // the first of the front's loops, run by this thread alone
    } catch (const std::exception& error) {
        std::cerr << "Failed building the Runtime" << error.what() << std::endl;
        return 101;
    }
    return tw::proxy::run_proxy(*runtime, std::move(config));
}
