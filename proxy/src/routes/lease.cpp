/*
 * Serves the lease routes on top of the lease manager: handlers take the agent from X-Agent-Id and
 * the lease from the {id} path parameter, call allocate, list_for_agent, heartbeat or release, and
 * turn the answers into JSON replies whose times are formatted with the manager's clock. When a
 * lease leaves the table by expiring on heartbeat or by release, its live capturer is stopped too.
 */
#include "routes/lease.hpp"

#include "lease/timestamp.hpp"
#include "live/capturer.hpp"
#include "server/extract.hpp"

namespace tw::proxy::routes {

Result<std::string, ApiError> extract_agent_id(const http::Request& request) {
    // Whatever header text text_header accepts is returned as the agent id, unchecked here.
    auto agent = request.text_header("X-Agent-Id");
    if (!agent) return err(ApiError::bad_request("X-Agent-Id header required"));
    return std::string(*agent);
}

Result<std::string, ApiError> extract_lease_id(const http::Request& request) {
    auto lease_id = request.text_header("X-Lease-Id");
    // A missing header gives LeaseRequired rather than BadRequest, so lease-using routes report it
    // among the lease errors.
    if (!lease_id) return err(ApiError::lease_required());
    return std::string(*lease_id);
}

// The keys come out sorted, as nlohmann::json keeps objects in a std::map.
nlohmann::json to_lease_info(const lease::Lease& lease, const lease::Clock& clock) {
    nlohmann::json info = nlohmann::json::object();  // not null made one by []: see json.hpp
    info["lease_id"] = lease.lease_id;
    info["agent_id"] = lease.agent_id;
    info["device_udid"] = lease.device_udid;
    info["session"] = lease.session;
    info["created_at"] = lease::format_utc_timestamp(lease.created_at, clock);
    info["expires_at"] = lease::format_utc_timestamp(lease.expires_at, clock);
    return info;
}

boost::asio::awaitable<http::HandlerResult> allocate_lease_handler(AppState state, http::Request& request) {
    // A body read failure returns as is; a decode rejection is answered as plain text with its own
    // status and body, before any lease is allocated.
    auto body = co_await request.read_json_body();
    if (!body) co_return std::move(body).error();
    auto lease_request = decode_lease_request(*body);
    if (!lease_request) {
        const Rejection& rejection = lease_request.error();
        co_return http::Response::text(rejection.status, rejection.body);
    }
    auto lease = co_await state.lease_manager->allocate(std::move(lease_request->agent_id), "auto");
    if (!lease) co_return err(std::move(lease).error());
    // Only lease_id, device_udid, session and expires_at, without the agent_id and created_at that
    // to_lease_info adds.
    nlohmann::json reply = nlohmann::json::object();  // not null made one by []: see json.hpp
    reply["lease_id"] = lease->lease_id;
    reply["device_udid"] = lease->device_udid;
    reply["session"] = lease->session;
    reply["expires_at"] = lease::format_utc_timestamp(lease->expires_at, state.lease_manager->clock());
    co_return json_reply(reply);
}

boost::asio::awaitable<http::HandlerResult> list_leases_handler(AppState state, http::Request& request) {
    auto agent = extract_agent_id(request);
    if (!agent) co_return err(std::move(agent).error());
    // An agent with no leases gets {"leases": []}, not an error.
    auto leases = co_await state.lease_manager->list_for_agent(std::move(*agent));
    nlohmann::json list = nlohmann::json::array();
    for (const auto& lease : leases) list.push_back(to_lease_info(lease, state.lease_manager->clock()));
    nlohmann::json reply = nlohmann::json::object();  // not null made one by []: see json.hpp
    reply["leases"] = std::move(list);
    co_return json_reply(reply);
}

boost::asio::awaitable<http::HandlerResult> heartbeat_handler(AppState state, http::Request& request) {
    auto agent = extract_agent_id(request);
    if (!agent) co_return err(std::move(agent).error());
    std::string lease_id(request.param("id"));
    auto expires_at = co_await state.lease_manager->heartbeat(lease_id, std::move(*agent));
    // Only LeaseExpired stops the capturer; any other refusal leaves it running.
    if (!expires_at) {
        // An expired lease has just left the table: its capturer goes too, after the table's lock.
        if (expires_at.error().kind() == ApiError::Kind::LeaseExpired) co_await live::stop_capturer(*state.live, lease_id);
        co_return err(std::move(expires_at).error());
    }
    nlohmann::json reply = nlohmann::json::object();  // not null made one by []: see json.hpp
    reply["ok"] = true;
    reply["expires_at"] = lease::format_utc_timestamp(*expires_at, state.lease_manager->clock());
    co_return json_reply(reply);
}

boost::asio::awaitable<http::HandlerResult> release_lease_handler(AppState state, http::Request& request) {
    auto agent = extract_agent_id(request);
    if (!agent) co_return err(std::move(agent).error());
    std::string lease_id(request.param("id"));
    auto released = co_await state.lease_manager->release(lease_id, std::move(*agent));
    // The capturer is stopped only after the manager has released the lease, so a refused release
    // leaves it running.
    if (!released) co_return err(std::move(released).error());
    co_await live::stop_capturer(*state.live, lease_id);
    nlohmann::json reply = nlohmann::json::object();  // not null made one by []: see json.hpp
    reply["ok"] = true;
    co_return json_reply(reply);
}

}  // namespace tw::proxy::routes
