#include "daemon/client.hpp"

namespace tw::proxy::daemon {

process::Command tool_command(std::vector<std::string> args) {
    process::Command command;
    command.program = "npx";
    command.args.reserve(args.size() + 1);
    command.args.push_back("tapwell");
    for (auto& arg : args) command.args.push_back(std::move(arg));
    command.env.emplace_back("npm_config_yes", "false");
    return command;
}

boost::asio::awaitable<Result<process::Output, process::Error>> run_tool_version() {
    std::vector<std::string> args;
    args.emplace_back("--version");
    co_return co_await process::run(tool_command(std::move(args)));
}

boost::asio::awaitable<bool> probe_tool_version() {
    auto output = co_await run_tool_version();
    co_return output && output->success();
}

}  // namespace tw::proxy::daemon
