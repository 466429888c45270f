// Fuzzes the CommandRequest body decoder.
#include <cstddef>
#include <cstdint>

#include "fuzz_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto command = tw::proxy::decode_command_request(body);
    if (!command) {
        tw::fuzz::check_body_rejection(command.error());
        return 0;
    }
    tw::fuzz::check_text(command->command);
    for (const auto& positional : command->positionals) tw::fuzz::check_text(positional);
    if (command->session) tw::fuzz::check_text(*command->session);
    tw::fuzz::require(command->flags.is_object());
    // The flags go back out as JSON: writing them must work, and the text must read back the same.
    std::string written = command->flags.dump();
    tw::fuzz::require(nlohmann::json::parse(written) == command->flags);
    return 0;
}
