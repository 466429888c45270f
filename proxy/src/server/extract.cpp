// Request records from JSON bodies and query strings: the records read through the JSON reader
// (server/json_reader.hpp), the content-type rule of the JSON routes and the query decoder.
#include "server/extract.hpp"

#include <span>

#include "server/json_reader.hpp"
#include "tw/text.hpp"

namespace tw::proxy {
namespace {

Rejection body_rejection(const JsonReader::Error& error) {
    if (error.kind == JsonReader::ErrorKind::Syntax) {
        return {400, "Failed to parse the request body as JSON: " + error.text};
    }
    return {422, "Failed to deserialize the JSON body into the target type: " + error.text};
}

template <class Record, class ReadField>
Result<Record, Rejection> decode_record(std::string_view body, std::string_view record_name,
                                        std::span<const JsonReader::FieldSpec> fields, ReadField read_field) {
    JsonReader reader(body);
    Record record;
    auto read_member = [&](JsonReader& r, std::size_t index) { return read_field(r, record, index); };
    if (!reader.read_record(record_name, fields, read_member) || !reader.expect_end()) {
        return err(body_rejection(reader.error()));
    }
    return record;
}

// ---------------------------------------------------------------------------------------------
// Content type

bool is_token_byte(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Parameters after the ";" that ends the subtype: name=token or name="quoted", separated by ";".
bool parameters_are_well_formed(std::string_view text, std::size_t semicolon) {
    std::size_t start = semicolon + 1;
    std::size_t i = start;
    while (start < text.size()) {
        // name
        while (true) {
            if (i >= text.size()) return false;
            auto c = static_cast<unsigned char>(text[i]);
            if (c == ' ' && i == start) {
                start = ++i;
            } else if (is_token_byte(c)) {
                ++i;
            } else if (c == '=' && i > start) {
                start = ++i;
                break;
            } else {
                return false;
            }
        }
        // value
        bool quoted = false;
        while (true) {
            if (i >= text.size()) {
                if (quoted) return false;
                start = text.size();
                break;
            }
            auto c = static_cast<unsigned char>(text[i]);
            if (quoted) {
                if (c == '"' && i > start) {
                    ++i;
                    break;
                }
                if (c <= 31 || c == 127) return false;
                ++i;
            } else if (c == '"' && i == start) {
                quoted = true;
                start = ++i;
            } else if (is_token_byte(c)) {
                ++i;
            } else if (c == ';' && i > start) {
                start = ++i;
                break;
            } else {
                return false;
            }
        }
        if (quoted) {
            while (true) {
                if (i >= text.size()) {
                    start = text.size();
                    break;
                }
                char c = text[i++];
                if (c == ';') {
                    start = i;
                    break;
                }
                if (c != ' ') return false;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Query strings

// Form decoding: "+" is a space, "%XY" a byte; a "%" without two hex digits stays as it is.
std::string form_decode(std::string_view text) { return lossy_utf8(percent_decode(text, true)); }

}  // namespace

bool is_json_content_type(std::string_view value) {
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
    }
    // type "/" subtype ["+" suffix] [";" parameters]
    std::size_t slash = 0;
    while (slash < value.size() && is_token_byte(static_cast<unsigned char>(value[slash]))) ++slash;
    if (slash == 0 || slash >= value.size() || value[slash] != '/') return false;
    const std::size_t start = slash + 1;
    std::size_t end = start;
    std::size_t plus = std::string_view::npos;
    for (; end < value.size(); ++end) {
        auto c = static_cast<unsigned char>(value[end]);
        if (c == '+' && end > start) {
            plus = end;
        } else if (c == ';' && end > start) {
            if (!parameters_are_well_formed(value, end)) return false;
            break;
        } else if (!is_token_byte(c)) {
            return false;
        }
    }
    std::string_view type = value.substr(0, slash);
    std::string_view subtype = value.substr(start, (plus == std::string_view::npos ? end : plus) - start);
    std::string_view suffix = plus == std::string_view::npos ? std::string_view() : value.substr(plus + 1, end - plus - 1);
    return iequals_ascii(type, "application") && (iequals_ascii(subtype, "json") || iequals_ascii(suffix, "json"));
}

Result<LeaseRequest, Rejection> decode_lease_request(std::string_view body) {
    static constexpr JsonReader::FieldSpec kFields[] = {
        {"agent_id", true},
        {"platform", false},
        {"duration_secs", false},
    };
    return decode_record<LeaseRequest>(body, "LeaseRequest", kFields,
                                       [](JsonReader& reader, LeaseRequest& record, std::size_t index) {
                                           switch (index) {
                                               case 0: return reader.read_string(record.agent_id);
                                               case 1: return reader.read_optional_string(record.platform);
                                               default: return reader.read_optional_u64(record.duration_secs);
                                           }
                                       });
}

Result<CommandRequest, Rejection> decode_command_request(std::string_view body) {
    static constexpr JsonReader::FieldSpec kFields[] = {
        {"command", true},
        {"positionals", true},
        {"flags", true},
        {"session", false},
    };
    return decode_record<CommandRequest>(body, "CommandRequest", kFields,
                                         [](JsonReader& reader, CommandRequest& record, std::size_t index) {
                                             switch (index) {
                                                 case 0: return reader.read_string(record.command);
                                                 case 1: return reader.read_string_list(record.positionals);
                                                 case 2: return reader.read_json_map(record.flags);
                                                 default: return reader.read_optional_string(record.session);
                                             }
                                         });
}

Result<TokenQuery, Rejection> decode_token_query(std::string_view raw_query) {
    TokenQuery query;
    while (!raw_query.empty()) {
        std::size_t amp = raw_query.find('&');
        std::string_view pair = raw_query.substr(0, amp);
        raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (form_decode(key) != "token") continue;
        if (query.token) {
            return err(Rejection{400, "Failed to deserialize query string: duplicate field `token`"});
        }
        query.token = form_decode(value);
    }
    return query;
}

}  // namespace tw::proxy
