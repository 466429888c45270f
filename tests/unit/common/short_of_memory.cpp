#include "short_of_memory.hpp"

#include <dlfcn.h>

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

namespace {

// The C library's posix_memalign (or a sanitizer's, which stands in front of it).
int next_posix_memalign(void** block, std::size_t alignment, std::size_t size) {
    using Function = int (*)(void**, std::size_t, std::size_t);
    static const auto next = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, "posix_memalign"));
    return next(block, alignment, size);
}

}  // namespace

// Asio takes the blocks of its handlers from an aligned allocation (boost::alignment's, which is
// posix_memalign here), not from operator new: refused alike.
extern "C" int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
    if (size >= tw::test::refused_from) return ENOMEM;
    return next_posix_memalign(block, alignment, size);
}

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) {
    void* block = nullptr;
    if (int code = posix_memalign(&block, std::max(alignment, sizeof(void*)), size)) {
        errno = code;
        return nullptr;
    }
    return block;
}
