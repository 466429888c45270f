#pragma once

#include <string>

namespace tw {

// A random version-4 UUID in its hyphenated lower-case text form.
std::string new_uuid_v4();

}  // namespace tw
