// Test helpers for asynchronous lease code.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

#include "run_async.hpp"

namespace tw::test {

// Waits for a background deletion to finish (up to 10 s: it is there to catch a deletion that never comes).
inline bool eventually_gone(const std::filesystem::path& path) {
    for (int i = 0; i < 1000; ++i) {
        if (!std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace tw::test
