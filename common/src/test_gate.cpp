/*
 * Waits until a writer opens the FIFO and closes it again, discarding its bytes; an unopenable
 * path returns at once.
 */
#include "tw/test_gate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tw {

void pass_fifo_gate(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char byte;
    for (ssize_t got; (got = ::read(fd, &byte, 1)) != 0;) {
        if (got < 0 && errno != EINTR) break;
    }
    ::close(fd);
}

}  // namespace tw
