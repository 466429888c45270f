// Memory made short on one thread, for tests of what code does when an allocation fails. This test
// program replaces operator new, aligned_alloc and posix_memalign (short_of_memory.cpp) to refuse large enough blocks
// on that thread.
#pragma once

#include <cstddef>
#include <limits>

namespace tw::test {

// On this thread, operator new refuses blocks of this many bytes and more.
extern thread_local std::size_t refused_from;

// Memory as short as that while it lives.
class ShortOfMemory {
public:
    explicit ShortOfMemory(std::size_t bytes) { refused_from = bytes; }
    ~ShortOfMemory() { refused_from = std::numeric_limits<std::size_t>::max(); }
    ShortOfMemory(const ShortOfMemory&) = delete;
    ShortOfMemory& operator=(const ShortOfMemory&) = delete;
};

}  // namespace tw::test
