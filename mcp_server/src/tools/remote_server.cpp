// The server object, the current lease, command forwarding and the result
// forms.
#include "tools/remote_server.hpp"

#include <cstdlib>

#include "tw/base64.hpp"
#include "tw/client/off_loop.hpp"
#include "tw/json.hpp"
#include "tw/log.hpp"
#include "tw/test_gate.hpp"

namespace tw::remote {

using tw::client::ClientError;
using tw::client::ProxyClient;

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

// A reply whose text cannot be rendered (no memory for it) shows as the empty text, as pretty_reply's.
mcp::ToolResult pretty_result(const Json& value) {
    try {
        return {tw::json::write_quoted(value, 2, mcp::text_result_head, mcp::text_result_tail)};
    } catch (...) {
        return mcp::text_result("");
    }
}

namespace {

// Whether the pretty text of `value`, written `depth` levels deep, takes fewer than `left` bytes, counted
// roughly (indentation, keys, texts and a few bytes a value; not escapes or digits); `left` shrinks by
// what was counted. It looks at no more of the value than fits, so a small reply costs little to
// judge. Replies nest at most tw::json::max_depth levels, so the recursion stays shallow.
bool renders_under(const Json& value, std::size_t depth, std::size_t& left) {
    std::size_t cost = 2 * depth + 8;
    if (value.is_string()) cost += value.get_ref<const std::string&>().size();
    if (cost >= left) return false;
    left -= cost;
    if (value.is_object()) {
        for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
            if (key.size() >= left) return false;
            left -= key.size();
            if (!renders_under(member, depth + 1, left)) return false;
        }
    } else if (value.is_array()) {
        for (const auto& element : value.get_ref<const Json::array_t&>()) {
            if (!renders_under(element, depth + 1, left)) return false;
        }
    }
    return true;
}

// A seam for tests, which must hold the rendering of a large reply in progress whatever the machine's
// speed: with TW_REMOTE_TEST_RENDER_GATE naming a FIFO, a reply too large to render in place waits, before
// it is rendered, until a writer has opened that FIFO and closed it again. Unset, nothing waits.
void pass_render_gate(const Json& value) {
    static const char* const gate = std::getenv("TW_REMOTE_TEST_RENDER_GATE");
    std::size_t left = tw::client::off_loop_bytes;
    if (!gate || renders_under(value, 0, left)) return;
    tw::pass_fifo_gate(gate);
}

mcp::ToolResult lead_and_pretty_result(const Json& value, const std::string& lead) {
    pass_render_gate(value);
    if (lead.empty()) return pretty_result(value);
    try {
        return mcp::text_result(lead + pretty_reply(value));
    } catch (...) {
        return mcp::text_result(lead);
    }
}

mcp::ToolResult png_result(const std::string& png) { return mcp::image_result(tw::base64_encode(png), "image/png"); }

}  // namespace

boost::asio::awaitable<mcp::ToolResult> pretty_result_of(Json reply, std::string lead) {
    const tw::json::DismantleOnExit dropped(reply);
    std::size_t left = tw::client::off_loop_bytes;
    if (renders_under(reply, 0, left)) co_return lead_and_pretty_result(reply, lead);
    co_return co_await tw::client::off_loop_value([&] {
        auto result = lead_and_pretty_result(reply, lead);
        tw::json::dismantle(reply);  // the large tree is freed there too
        return result;
    });
}

boost::asio::awaitable<mcp::ToolResult> image_result_of(std::string png) {
    if (png.size() < tw::client::off_loop_bytes) co_return png_result(png);
    co_return co_await tw::client::off_loop_value([&] {
        auto result = png_result(png);
        std::string().swap(png);
        return result;
    });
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

// A client of its own for one device call: every request on a fresh connection.
ProxyClient lease_bound_client(const RemoteServer& server, std::string lease_id) {
    tw::client::HttpSettings http = server.http;
    http.fresh_connections = true;
    return ProxyClient(server.base_url, server.token, std::string(agent_id), std::move(lease_id), std::move(http));
}

// Steps of the automatic allocation; the slot's lock is held by the caller throughout.
boost::asio::awaitable<tw::Result<std::string, mcp::Error>> allocate_automatically(const RemoteServer& server) {
    std::vector<std::string> stale;
    if (auto listed = co_await server.client->list_leases(); listed && listed->is_object()) {
        const tw::json::DismantleOnExit dropped(*listed);
        if (auto leases = listed->find("leases"); leases != listed->end()) stale = collect_lease_ids(*leases);
    }
    for (const auto& id : stale) {
        tw::log::info(log_target, "releasing stale lease from previous session", {{"lease_id", id}});
        (void)co_await server.client->release_lease(id);
    }
    auto allocated = co_await server.client->allocate_lease("");
    if (!allocated) co_return tw::err(to_internal_error(allocated.error()));
    const tw::json::DismantleOnExit dropped(*allocated);
    auto id = allocated->is_object() ? allocated->find("lease_id") : allocated->end();
    if (!allocated->is_object() || id == allocated->end() || !id->is_string()) {
        co_return tw::err(mcp::Error{mcp::error_code::internal_error, "allocate response missing lease_id"});
    }
    std::string lease_id = id->get<std::string>();
    tw::log::info(log_target, "auto-allocated lease", {{"lease_id", lease_id}});
    co_return lease_id;
}

bool is_lapsed(const ClientError& error) {
    return error.proxy_code == "lease_not_found" || error.proxy_code == "lease_expired";
}

}  // namespace

boost::asio::awaitable<tw::Result<ProxyClient, mcp::Error>> ensure_lease(const RemoteServer& server) {
    LeaseSlot& slot = *server.lease_slot;
    {
        auto reading = co_await slot.lock.read();
        if (slot.lease_id) co_return lease_bound_client(server, *slot.lease_id);
    }
    if (!server.auto_lease) co_return tw::err(mcp::Error{mcp::error_code::internal_error, std::string(no_lease_message)});
    auto lock = co_await slot.lock.write();
    if (slot.lease_id) co_return lease_bound_client(server, *slot.lease_id);  // allocated by a call ahead of it
    auto allocated = co_await allocate_automatically(server);  // lock held through every step
    if (!allocated) co_return tw::err(std::move(allocated).error());
    slot.lease_id = *allocated;
    lock.unlock();
    co_return lease_bound_client(server, std::move(*allocated));
}

boost::asio::awaitable<void> forget_lapsed_lease(const RemoteServer& server, std::string lease_id, ClientError error) {
    if (!is_lapsed(error)) co_return;
    LeaseSlot& slot = *server.lease_slot;
    auto lock = co_await slot.lock.write();
    if (slot.lease_id == lease_id) {
        slot.lease_id.reset();
        tw::log::info(log_target, "cleared lapsed lease", {{"lease_id", lease_id}, {"code", error.proxy_code}});
    }
}

mcp::ToolWork run_device_command(std::shared_ptr<const RemoteServer> server, DeviceCommand command) {
    auto client = co_await ensure_lease(*server);
    if (!client) co_return std::move(client).error();
    auto reply = co_await client->send_command(std::move(command.word), std::move(command.positionals),
                                               std::move(command.flags));
    if (!reply) {
        co_await forget_lapsed_lease(*server, *client->lease_id(), reply.error());
        co_return to_internal_error(reply.error());
    }
    co_return co_await pretty_result_of(std::move(*reply));
}

}  // namespace tw::remote
