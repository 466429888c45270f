// The server object, the current lease, command forwarding and the result
// forms.
#include "tools/remote_server.hpp"

#include "tw/json.hpp"
#include "tw/log.hpp"

namespace tw::remote {

using tw::client::ClientError;
using tw::client::ProxyClient;

void FairMutex::lock() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return now_serving_ == ticket; });
}

void FairMutex::unlock() {
    {
        std::lock_guard lock(mutex_);
        ++now_serving_;
    }
    turn_.notify_all();
}

std::uint64_t FairMutex::tickets_issued() {
    std::lock_guard lock(mutex_);
    return next_ticket_;
}

mcp::ServerInfo server_info() {
    return mcp::ServerInfo{
        "tw-remote-mcp", "0.1.6", "2025-06-18",
        "iOS/Android/tvOS/AndroidTV device control via tapwell-remote proxy. Supports iOS simulators, Android "
        "emulators, physical devices, tvOS, and AndroidTV. Call lease_allocate first, then use snapshot to see the "
        "UI tree, press/fill/type_text to interact, screenshot to see the screen, and diff_snapshot to verify "
        "changes after actions."};
}

std::string pretty_reply(const Json& value) {
    try {
        return tw::json::write(value, 2);
    } catch (...) {
        return {};
    }
}

mcp::Error to_internal_error(const ClientError& error) {
    return mcp::Error{mcp::error_code::internal_error, error.text()};
}

std::vector<std::string> collect_lease_ids(const Json& leases) {
    std::vector<std::string> ids;
    if (!leases.is_array()) return ids;
    for (const auto& element : leases) {
        if (!element.is_object()) continue;
        auto id = element.find("lease_id");
        if (id != element.end() && id->is_string()) ids.push_back(id->get<std::string>());
    }
    return ids;
}

namespace {

ProxyClient lease_bound_client(const RemoteServer& server, std::string lease_id) {
    return ProxyClient(server.base_url, server.token, std::string(agent_id), std::move(lease_id), server.http);
}

// Steps of the automatic allocation; the slot's lock is held by the caller throughout.
tw::Result<std::string, mcp::Error> allocate_automatically(const RemoteServer& server,
                                                           const mcp::CancelFlag& cancelled) {
    std::vector<std::string> stale;
    if (auto listed = server.client->list_leases(&cancelled); listed && listed->is_object()) {
        if (auto leases = listed->find("leases"); leases != listed->end()) stale = collect_lease_ids(*leases);
    }
    for (const auto& id : stale) {
        tw::log::info(log_target, "releasing stale lease from previous session", {{"lease_id", id}});
        (void)server.client->release_lease(id, &cancelled);
    }
    auto allocated = server.client->allocate_lease("", &cancelled);
    if (!allocated) return tw::err(to_internal_error(allocated.error()));
    auto id = allocated->is_object() ? allocated->find("lease_id") : allocated->end();
    if (!allocated->is_object() || id == allocated->end() || !id->is_string()) {
        return tw::err(mcp::Error{mcp::error_code::internal_error, "allocate response missing lease_id"});
    }
    std::string lease_id = id->get<std::string>();
    tw::log::info(log_target, "auto-allocated lease", {{"lease_id", lease_id}});
    return lease_id;
}

bool is_lapsed(const ClientError& error) {
    return error.proxy_code == "lease_not_found" || error.proxy_code == "lease_expired";
}

}  // namespace

tw::Result<ProxyClient, mcp::Error> ensure_lease(const RemoteServer& server, const mcp::CancelFlag& cancelled) {
    std::unique_lock lock(server.lease_slot->mutex);
    if (server.lease_slot->lease_id) {
        std::string id = *server.lease_slot->lease_id;
        lock.unlock();
        return lease_bound_client(server, std::move(id));
    }
    if (!server.auto_lease) return tw::err(mcp::Error{mcp::error_code::internal_error, std::string(no_lease_message)});
    auto allocated = allocate_automatically(server, cancelled);  // lock held through every step
    if (!allocated) return tw::err(std::move(allocated).error());
    server.lease_slot->lease_id = *allocated;
    lock.unlock();
    return lease_bound_client(server, std::move(*allocated));
}

void forget_lapsed_lease(const RemoteServer& server, const std::string& lease_id, const ClientError& error) {
    if (!is_lapsed(error)) return;
    std::lock_guard lock(server.lease_slot->mutex);
    if (server.lease_slot->lease_id == lease_id) {
        server.lease_slot->lease_id.reset();
        tw::log::info(log_target, "cleared lapsed lease", {{"lease_id", lease_id}, {"code", error.proxy_code}});
    }
}

mcp::ToolOutcome run_device_command(const RemoteServer& server, const DeviceCommand& command,
                                    const mcp::CancelFlag& cancelled) {
    auto client = ensure_lease(server, cancelled);
    if (!client) return std::move(client).error();
    auto reply = client->send_command(command.word, command.positionals, command.flags, &cancelled);
    if (!reply) {
        forget_lapsed_lease(server, *client->lease_id(), reply.error());
        return to_internal_error(reply.error());
    }
    return mcp::text_result(pretty_reply(*reply));
}

}  // namespace tw::remote
