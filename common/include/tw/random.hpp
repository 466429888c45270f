#pragma once

#include <cstddef>
#include <string>

#include "tw/result.hpp"

namespace tw {

// Fills `count` bytes from the operating system's random source; the error is its text.
Result<std::string, std::string> os_random_bytes(std::size_t count);

}  // namespace tw
