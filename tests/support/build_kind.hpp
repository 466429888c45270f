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

// UndefinedBehaviorSanitizer comes with AddressSanitizer in these builds; its check of an object's
// type tests whether memory can be read through a pipe, so without a spare descriptor it reports
// faults that are not there.
constexpr bool needs_spare_descriptors() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

}  // namespace tw::test
