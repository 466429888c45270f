// A getaddrinfo for tests of slow name lookups, preloaded (LD_PRELOAD) into the program under test.
// Lookups of one host name never end; every other call goes straight to the next getaddrinfo.
//   TW_SLOW_LOOKUP_HOST   the name whose lookups are held
//   TW_SLOW_LOOKUP_COUNT  only the first this many lookups of the name are held; later ones are
//                         answered at once as 127.0.0.1. Unset: all of them
//   TW_SLOW_LOOKUP_LOG    a file that gets one line as each held lookup begins
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

// Whether this lookup of the name is one to hold.
bool take_held_turn() {
    static std::atomic<long> lookups{0};
    const char* count = std::getenv("TW_SLOW_LOOKUP_COUNT");
    const long turn = lookups.fetch_add(1);
    return !count || turn < std::atol(count);
}

void note_held_lookup() {
    const char* path = std::getenv("TW_SLOW_LOOKUP_LOG");
    if (!path) return;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    static constexpr char line[] = "lookup\n";
    [[maybe_unused]] ssize_t written = ::write(fd, line, sizeof line - 1);
    ::close(fd);
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    static const auto next = reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (!next) return EAI_SYSTEM;
    const char* held = std::getenv("TW_SLOW_LOOKUP_HOST");
    if (node && held && std::strcmp(node, held) == 0) {
        if (take_held_turn()) {
            note_held_lookup();
            for (;;) ::sleep(3600);
        }
        node = "127.0.0.1";
    }
    return next(node, service, hints, result);
}
