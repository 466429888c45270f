/*
 * Maps each ApiError kind to its HTTP status, wire code, client message, log text and debug form
 * through parallel switches, and builds the HTTP replies from them. api_error_into_response logs a
 * warning and writes {"ok":false,"error":{"code","message"}}, while json_reply sends any value
 * with status 200. A new Kind needs a case in variant_name, status, code and message, and in
 * has_detail when it carries a detail; each switch has a fallback after it for values outside the
 * enum.
 */
#include "error.hpp"

#include "tw/json.hpp"
#include "tw/log.hpp"
#include "tw/text.hpp"

namespace tw::proxy {
namespace {

// The enumerator name as written, used only by debug_form; for example Kind::Internal gives
// "Internal".
std::string_view variant_name(ApiError::Kind kind) {
    switch (kind) {
        case ApiError::Kind::Unauthorized: return "Unauthorized";
        case ApiError::Kind::LeaseRequired: return "LeaseRequired";
        case ApiError::Kind::LeaseNotFound: return "LeaseNotFound";
        case ApiError::Kind::LeaseExpired: return "LeaseExpired";
        case ApiError::Kind::NoCapacity: return "NoCapacity";
        case ApiError::Kind::ForbiddenCommand: return "ForbiddenCommand";
        case ApiError::Kind::DaemonError: return "DaemonError";
        case ApiError::Kind::DaemonUnreachable: return "DaemonUnreachable";
        case ApiError::Kind::BadRequest: return "BadRequest";
        case ApiError::Kind::PayloadTooLarge: return "PayloadTooLarge";
        case ApiError::Kind::Internal: return "Internal";
    }
    return "";
}

// True exactly for the kinds whose factory takes a detail string, so debug_form shows a detail
// only where one can exist; the other factories store an empty one.
bool has_detail(ApiError::Kind kind) {
    switch (kind) {
        case ApiError::Kind::LeaseNotFound:
        case ApiError::Kind::LeaseExpired:
        case ApiError::Kind::ForbiddenCommand:
        case ApiError::Kind::DaemonError:
        case ApiError::Kind::BadRequest:
        case ApiError::Kind::Internal: return true;
        default: return false;
    }
}

}  // namespace

// Two kinds share 400 (LeaseRequired, BadRequest) and two share 503 (NoCapacity,
// DaemonUnreachable), so clients tell them apart only by code().
unsigned ApiError::status() const {
    switch (kind_) {
        case Kind::Unauthorized: return 401;
        case Kind::LeaseRequired: return 400;
        case Kind::LeaseNotFound: return 404;
        case Kind::LeaseExpired: return 409;
        case Kind::NoCapacity: return 503;
        case Kind::ForbiddenCommand: return 403;
        case Kind::DaemonError: return 502;
        case Kind::DaemonUnreachable: return 503;
        case Kind::BadRequest: return 400;
        case Kind::PayloadTooLarge: return 413;
        case Kind::Internal: return 500;
    }
    return 500;
}

std::string_view ApiError::code() const {
    switch (kind_) {
        case Kind::Unauthorized: return "unauthorized";
        case Kind::LeaseRequired: return "lease_required";
        case Kind::LeaseNotFound: return "lease_not_found";
        case Kind::LeaseExpired: return "lease_expired";
        case Kind::NoCapacity: return "no_capacity";
        case Kind::ForbiddenCommand: return "forbidden_command";
        case Kind::DaemonError: return "daemon_error";
        case Kind::DaemonUnreachable: return "daemon_unreachable";
        case Kind::BadRequest: return "bad_request";
        case Kind::PayloadTooLarge: return "payload_too_large";
        case Kind::Internal: return "internal";
    }
    return "internal";
}

// Internal and the kinds without a detail give fixed text, so an Internal detail, which
// check_tool_cli fills with process error text, never reaches the client; the other detailed kinds
// append theirs, so bad_request("x") reads "bad request: x".
std::string ApiError::message() const {
    switch (kind_) {
        case Kind::Unauthorized: return "unauthorized";
        case Kind::LeaseRequired: return "lease required: X-Lease-Id header missing";
        case Kind::LeaseNotFound: return "lease_not_found: " + detail_;
        case Kind::LeaseExpired: return "lease_expired: " + detail_;
        case Kind::NoCapacity: return "no capacity: all simulators in use";
        case Kind::ForbiddenCommand: return "command not allowed: " + detail_;
        case Kind::DaemonError: return "daemon error: " + detail_;
        case Kind::DaemonUnreachable: return "daemon unreachable";
        case Kind::BadRequest: return "bad request: " + detail_;
        case Kind::PayloadTooLarge: return "payload too large";
        case Kind::Internal: return "an internal error occurred";
    }
    return "an internal error occurred";
}

// Most detailed kinds log a short fixed label instead of their detail, so internal("...") logs
// only "internal error"; BadRequest is not listed, falls to message() and so does log its detail.
std::string ApiError::display() const {
    switch (kind_) {
        case Kind::LeaseNotFound: return "lease not found";
        case Kind::LeaseExpired: return "lease expired";
        case Kind::ForbiddenCommand: return "forbidden command";
        case Kind::DaemonError: return "daemon error";
        case Kind::Internal: return "internal error";
        default: return message();
    }
}

// Example: internal("boom") yields Internal( followed by the detail as debug_quoted renders it and
// a closing parenthesis, while no_capacity() yields just NoCapacity.
std::string ApiError::debug_form() const {
    std::string form(variant_name(kind_));
    if (has_detail(kind_)) {
        form += '(';
        form += tw::debug_quoted(detail_);
        form += ')';
    }
    return form;
}

std::string json_text(const nlohmann::json& value) { return tw::json::write(value); }

// ordered_json keeps insertion order, so the body always reads ok, then error, and inside it code,
// then message; json_reply instead writes a sorted nlohmann::json.
http::Response api_error_into_response(const ApiError& error) {
    log::warn("tw_proxy::error", "request error", {{"error", error.display()}, {"code", std::string(error.code())}});
    nlohmann::ordered_json inner;
    inner["code"] = error.code();
    inner["message"] = error.message();
    nlohmann::ordered_json body;
    body["ok"] = false;
    body["error"] = std::move(inner);
    http::Response response;
    response.status = error.status();
    response.set_header("content-type", "application/json");
    response.body = tw::json::write(body);
    return response;
}

http::Response json_reply(const nlohmann::json& value) {
    http::Response response;
    response.status = 200;
    response.set_header("content-type", "application/json");
    response.body = tw::json::write(value);
    return response;
}

}  // namespace tw::proxy
