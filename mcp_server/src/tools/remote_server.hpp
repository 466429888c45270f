// The server object of tw_remote_mcp, the current lease, the tool result
// forms and the 52 tools.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/server.hpp"
#include "tw/async_rwlock.hpp"
#include "tw/client/proxy_client.hpp"
#include "tw/result.hpp"

namespace tw::remote {

using Json = nlohmann::json;

inline constexpr std::string_view log_target = "tw_remote_mcp";
inline constexpr std::string_view agent_id = "mcp-server";
inline constexpr std::string_view no_lease_message = "No lease. Set TW_REMOTE_LEASE or call lease_allocate first.";

// The current lease, read under the read side of its lock and changed only under the write side.
// Waiters yield their thread and are served in the order in which they asked (a waiting writer holds
// back later readers), so device calls that only copy the id share the lock, and an automatic
// allocation holds it alone.
struct LeaseSlot {
    explicit LeaseSlot(std::optional<std::string> initial) : lease_id(std::move(initial)) {}
    tw::AsyncRwLock lock;
    std::optional<std::string> lease_id;
};

struct RemoteServer {
    std::string base_url;
    std::string token;
    std::shared_ptr<const tw::client::ProxyClient> client;  // agent "mcp-server", no lease id
    std::shared_ptr<LeaseSlot> lease_slot;
    bool auto_lease = false;
    tw::client::HttpSettings http;
};

// The server object with its 52 tools in registration order.
struct RemoteApp {
    std::shared_ptr<RemoteServer> server;
    std::vector<mcp::Tool> tools;
};

RemoteApp build_remote_server(std::string url, std::string token, std::optional<std::string> lease,
                              tw::client::HttpSettings http = {});

// Protocol version, server name and version, instructions.
mcp::ServerInfo server_info();

// ---- result forms ----

// The pretty reply: two blanks of indentation, keys in byte order; empty when rendering fails.
std::string pretty_reply(const Json& value);
// The text result whose text is the pretty reply, built straight into the result's JSON.
mcp::ToolResult pretty_result(const Json& value);

// The text result whose text is `lead` followed by the pretty reply, built where it holds up no other
// call: in place for a small reply, off the loop for a large one, whose tree is dropped there too.
boost::asio::awaitable<mcp::ToolResult> pretty_result_of(Json reply, std::string lead = {});

// The image result of a screenshot's PNG bytes (Base64), built the same way.
boost::asio::awaitable<mcp::ToolResult> image_result_of(std::string png);

// -32603 with the error's text.
mcp::Error to_internal_error(const tw::client::ClientError& error);

// ---- the current lease ----

// A client bound to the current lease, allocating one first in automatic mode. A cancelled call stops
// waiting for the slot, or gives up the automatic allocation it runs.
boost::asio::awaitable<tw::Result<tw::client::ProxyClient, mcp::Error>> ensure_lease(const RemoteServer& server);

// The `lease_id` texts of the list's elements, in order.
std::vector<std::string> collect_lease_ids(const Json& leases);

// Clears the slot when the proxy said the lease is gone and the slot still holds that id.
boost::asio::awaitable<void> forget_lapsed_lease(const RemoteServer& server, std::string lease_id,
                                                tw::client::ClientError error);

// ---- device commands ----

// Not an aggregate: g++ 12 mis-copies an aggregate passed as a temporary to a coroutine's by-value
// parameter.
struct DeviceCommand {
    DeviceCommand(std::string word, std::vector<std::string> positionals = {}, Json flags = Json::object())
        : word(std::move(word)), positionals(std::move(positionals)), flags(std::move(flags)) {}

    std::string word;
    std::vector<std::string> positionals;
    Json flags;
};

mcp::ToolWork run_device_command(std::shared_ptr<const RemoteServer> server, DeviceCommand command);

}  // namespace tw::remote
