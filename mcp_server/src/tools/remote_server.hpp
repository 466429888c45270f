// The server object of tw_remote_mcp, the current lease, the tool result
// forms and the 52 tools.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/server.hpp"
#include "tw/client/proxy_client.hpp"
#include "tw/result.hpp"

namespace tw::remote {

using Json = nlohmann::json;

inline constexpr std::string_view log_target = "tw_remote_mcp";
inline constexpr std::string_view agent_id = "mcp-server";
inline constexpr std::string_view no_lease_message = "No lease. Set TW_REMOTE_LEASE or call lease_allocate first.";

// A mutex whose waiters are served in the order in which they asked.
class FairMutex {
public:
    void lock();
    void unlock();
    // How many lock() calls have taken their turn ticket so far (tests).
    std::uint64_t tickets_issued();

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t now_serving_ = 0;
};

// The current lease: read and written only under its mutex.
struct LeaseSlot {
    explicit LeaseSlot(std::optional<std::string> initial) : lease_id(std::move(initial)) {}
    FairMutex mutex;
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

// -32603 with the error's text.
mcp::Error to_internal_error(const tw::client::ClientError& error);

// ---- the current lease ----

// A client bound to the current lease, allocating one first in automatic mode. The call's cancel
// flag stops the requests of an automatic allocation.
tw::Result<tw::client::ProxyClient, mcp::Error> ensure_lease(const RemoteServer& server,
                                                             const mcp::CancelFlag& cancelled);

// The `lease_id` texts of the list's elements, in order.
std::vector<std::string> collect_lease_ids(const Json& leases);

// Clears the slot when the proxy said the lease is gone and the slot still holds that id.
void forget_lapsed_lease(const RemoteServer& server, const std::string& lease_id,
                         const tw::client::ClientError& error);

// ---- device commands ----

struct DeviceCommand {
    std::string word;
    std::vector<std::string> positionals;
    Json flags = Json::object();
};

mcp::ToolOutcome run_device_command(const RemoteServer& server, const DeviceCommand& command,
                                    const mcp::CancelFlag& cancelled);

}  // namespace tw::remote
