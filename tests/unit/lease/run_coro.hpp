// Test helpers for asynchronous lease code.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

#include "run_async.hpp"

namespace tw::test {

// Waits (briefly) for a background deletion to finish.
inline bool eventually_gone(const std::filesystem::path& path) {
    for (int i = 0; i < 200; ++i) {
        if (!std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace tw::test
