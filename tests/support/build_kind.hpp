// What kind of build the tests run in.
#pragma once

namespace tw::test {

// Sanitizers slow everything down, so time bounds grow under them; they also reserve terabytes of
// shadow memory, so no address-space limit leaves them room to run.
constexpr bool under_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

}  // namespace tw::test
