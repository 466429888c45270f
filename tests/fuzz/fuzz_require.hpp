// The one assertion of the fuzzers: a broken expectation ends the run with a crash report.
#pragma once

#include <cstdlib>

namespace tw::fuzz {

inline void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace tw::fuzz
