// Request records read from what a client sends: the JSON bodies of the lease and command
// routes and the query string of the live routes. A body or query that does not fit gives the
// framework's plain-text reply (status and exact text); the handler never sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw/result.hpp"

namespace tw::proxy {

// Body of POST /api/lease.
struct LeaseRequest {
    std::string agent_id;
    std::optional<std::string> platform;           // decoded, not used
    std::optional<std::uint64_t> duration_secs;    // decoded, not used
};

// Body of POST /api/command.
struct CommandRequest {
    std::string command;
    std::vector<std::string> positionals;
    // Always an object. Keys come out in byte order; when a key occurs twice the later value wins.
    // Numbers keep their kind: 2.0 stays a float, -5 a signed and 2^64-1 an unsigned integer;
    // -0 is the integer 0.
    nlohmann::json flags = nlohmann::json::object();
    std::optional<std::string> session;            // decoded, not used
};

// Query string of the live WebSocket routes.
struct TokenQuery {
    std::optional<std::string> token;
};

// A reply the framework sends on its own: plain text ("text/plain; charset=utf-8").
struct Rejection {
    unsigned status;
    std::string body;
};

// Whether a content-type header value names a JSON type: "application" with the subtype "json"
// or a subtype ending in "+json", parameters allowed, letter case ignored. A value that does not
// parse as a media type (or holds bytes outside tab and 0x20..0x7E) is not JSON.
bool is_json_content_type(std::string_view content_type_header_value);

// 400 for malformed JSON (syntax, early end, trailing characters, nesting of 128 levels),
// 422 for JSON of the wrong shape. The text names the member path and the line and column.
Result<LeaseRequest, Rejection> decode_lease_request(std::string_view body);
Result<CommandRequest, Rejection> decode_command_request(std::string_view body);

// `raw_query` is the text after the first "?" of the request target, possibly empty.
// 400 when "token" is given twice.
Result<TokenQuery, Rejection> decode_token_query(std::string_view raw_query);

}  // namespace tw::proxy
