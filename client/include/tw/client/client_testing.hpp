// Seams of the proxy client for its tests. Only code can reach them: no option or environment variable
// sets them, and the program never calls them.
#pragma once

namespace tw::client::testing {

// From now on (true) no large reply finds the memory its decoded tree would take, as under memory
// pressure; false: each finds what there is.
void refuse_tree_room(bool on);

}  // namespace tw::client::testing
