// Seams of the MCP layer for its tests. Only code can reach them: no option or environment variable
// sets them, and the programs never call them.
#pragma once

namespace mcp::testing {

// The next `count` answer lines to tool calls fail to be built, as they do without memory; 0: none.
void fail_answer_lines(int count);

}  // namespace mcp::testing
