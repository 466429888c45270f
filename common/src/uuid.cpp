/*
 * Builds random version-4 UUID text from the kernel's random bytes, written as lowercase hex in
 * groups of 8-4-4-4-12.
 */
#include "tw/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "tw/random.hpp"
#include "tw/process.hpp"
#include "tw/text.hpp"

namespace tw {

Result<std::string, std::string> os_random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        // getrandom can return fewer bytes than asked or fail with EINTR; the loop keeps filling
        // from where it stopped.
        ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return err(process::error_text(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::string new_uuid_v4() {
    auto random = os_random_bytes(16);
    // The random source failing is not a state this program can go on from.
    if (!random) std::abort();
    std::string& bytes = *random;
    // The high nibble of byte 6 becomes 4 (the version) and the top two bits of byte 8 become 10
    // (the variant), so the third group starts with 4 and the fourth with 8, 9, a or b.
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
    std::string hex = hex_encode(bytes);
    // The 32 hex digits are split at offsets 8, 12, 16 and 20.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace tw
