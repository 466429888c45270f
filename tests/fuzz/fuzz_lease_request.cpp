// Fuzzes the LeaseRequest body decoder.
#include <cstddef>
#include <cstdint>

#include "fuzz_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto lease = tw::proxy::decode_lease_request(body);
    // A refusal must be a 400 for malformed JSON or a 422 for the wrong shape, with its line and
    // column.
    if (!lease) {
        tw::fuzz::check_body_rejection(lease.error());
        return 0;
    }
    // Each decoded text must write out as strict JSON, so invalid UTF-8 ends the run.
    tw::fuzz::check_text(lease->agent_id);
    if (lease->platform) tw::fuzz::check_text(*lease->platform);
    return 0;
}
