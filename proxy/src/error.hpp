// The one error type of refused requests, its HTTP form, and the JSON reply of successes.
#pragma once

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "server/http.hpp"

namespace tw::proxy {

class ApiError {
public:
    enum class Kind {
        Unauthorized,
        LeaseRequired,
        LeaseNotFound,
        LeaseExpired,
        NoCapacity,
        ForbiddenCommand,
        DaemonError,
        DaemonUnreachable,
        BadRequest,
        PayloadTooLarge,
        Internal,
    };

    static ApiError unauthorized() { return ApiError(Kind::Unauthorized); }
    static ApiError lease_required() { return ApiError(Kind::LeaseRequired); }
    static ApiError lease_not_found(std::string detail) { return ApiError(Kind::LeaseNotFound, std::move(detail)); }
    static ApiError lease_expired(std::string detail) { return ApiError(Kind::LeaseExpired, std::move(detail)); }
    static ApiError no_capacity() { return ApiError(Kind::NoCapacity); }
    static ApiError forbidden_command(std::string detail) { return ApiError(Kind::ForbiddenCommand, std::move(detail)); }
    static ApiError daemon_error(std::string detail) { return ApiError(Kind::DaemonError, std::move(detail)); }
    static ApiError daemon_unreachable() { return ApiError(Kind::DaemonUnreachable); }
    static ApiError bad_request(std::string detail) { return ApiError(Kind::BadRequest, std::move(detail)); }
    static ApiError payload_too_large() { return ApiError(Kind::PayloadTooLarge); }
    static ApiError internal(std::string detail) { return ApiError(Kind::Internal, std::move(detail)); }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

    unsigned status() const;
    std::string_view code() const;       // "lease_not_found"
    std::string message() const;         // what the client reads
    std::string display() const;         // what the log shows
    std::string debug_form() const;      // Internal("...") — for start-up failures

private:
    explicit ApiError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

// Logs the WARN event "request error" and answers with the error body.
http::Response api_error_into_response(const ApiError& error);

// Status 200, compact JSON, keys in byte order (nlohmann::json keeps its objects sorted).
http::Response json_reply(const nlohmann::json& value);

// Compact JSON text by the proxy's one writing rule (invalid UTF-8 replaced, never throws).
std::string json_text(const nlohmann::json& value);

}  // namespace tw::proxy
