#include "short_of_memory.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace tw::test {
thread_local std::size_t refused_from = std::numeric_limits<std::size_t>::max();
}

void* operator new(std::size_t size) {
    if (size >= tw::test::refused_from) throw std::bad_alloc();
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
// The pair of the operator new above (g++ takes a replaced pair for a mismatch once both are inlined).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

// Asio takes the blocks of its handlers from aligned_alloc, not from operator new: refused alike.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) {
    if (size >= tw::test::refused_from) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = nullptr;
    if (::posix_memalign(&block, std::max(alignment, sizeof(void*)), size) != 0) return nullptr;
    return block;
}
