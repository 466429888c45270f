// Checks shared by the decoder fuzzers: a refusal is always one of the framework replies.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_require.hpp"
#include "server/extract.hpp"

namespace tw::fuzz {

// 400 for malformed JSON, 422 for the wrong shape, each ending with the position.
inline void check_body_rejection(const proxy::Rejection& rejection) {
    std::string_view body = rejection.body;
    if (rejection.status == 400) {
        require(body.starts_with("Failed to parse the request body as JSON: "));
    } else {
        require(rejection.status == 422);
        require(body.starts_with("Failed to deserialize the JSON body into the target type: "));
    }
    require(body.find(" at line ") != std::string_view::npos);
    require(body.find(" column ") != std::string_view::npos);
}

// Every decoded text must be valid UTF-8: the strict writer throws otherwise.
inline void check_text(const std::string& text) {
    (void)nlohmann::json(text).dump();
}

}  // namespace tw::fuzz
