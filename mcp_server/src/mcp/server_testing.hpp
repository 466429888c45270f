// Seams of the MCP layer for its tests. Only code can reach them: no option or environment variable
// sets them, and the programs never call them.
#pragma once

namespace mcp::testing {

// The next `count` answer lines to tool calls fail to be built, as they do without memory; 0: none.
void fail_answer_lines(int count);

// The next `count` input lines fail to be handled after they were read, as they do without memory; 0: none.
void fail_dispatches(int count);

// The next `count` threads that serve() starts fail to start, as without memory for their stacks; 0: none.
void fail_serving_threads(int count);

// From now on (until off) no place can be made for a line in the output queue, as without memory; the
// places kept spare are still taken.
void refuse_output_queue_places(bool on);

}  // namespace mcp::testing
