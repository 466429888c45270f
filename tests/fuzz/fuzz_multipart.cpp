// Fuzzes the streaming multipart parser: the same body fed whole and in small pieces must give
// the same parts (or the same failure), and no part may hold the delimiter.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_checks.hpp"
#include "server/multipart.hpp"

namespace {

using tw::proxy::multipart::Parser;

struct Part {
    std::optional<std::string> name, filename;
    std::string content;
    bool operator==(const Part&) const = default;
};

std::optional<std::vector<Part>> parse(std::string_view body, std::size_t step) {
    Parser parser("XyZ");
    std::vector<Part> parts;
    std::size_t fed = 0;
    // Every event consumes input or changes state; far more events than bytes means a loop.
    for (std::size_t events = 0; events < 8 * body.size() + 64; ++events) {
        switch (parser.next()) {
            case Parser::Event::need_more: {
                if (fed == body.size()) {
                    parser.finish();
                    break;
                }
                std::size_t count = std::min(step, body.size() - fed);
                parser.feed(body.substr(fed, count));
                fed += count;
                break;
            }
            case Parser::Event::part_start:
                parts.push_back({parser.headers().name, parser.headers().filename, {}});
                break;
            case Parser::Event::data:
                tw::fuzz::require(!parts.empty() && !parser.data().empty());
                parts.back().content += parser.data();
                break;
            case Parser::Event::part_end:
                break;
            case Parser::Event::done:
                return parts;
            case Parser::Event::error:
                return std::nullopt;
        }
    }
    tw::fuzz::require(false);  // no progress
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t step = 1 + data[0] % 16;
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    auto whole = parse(body, body.size() + 1);
    auto pieces = parse(body, step);
    tw::fuzz::require(whole == pieces);
    if (whole)
        for (const auto& part : *whole) tw::fuzz::require(part.content.find("\r\n--XyZ") == std::string::npos);
    (void)tw::proxy::multipart::boundary_from_content_type(body);
    return 0;
}
