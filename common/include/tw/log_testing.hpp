// Seams of the logger for its tests. Only code can reach them: no option or environment variable
// sets them, and the programs never call them.
#pragma once

#include <vector>

namespace tw::log::testing {

// The steps of queued delivery that can fail for want of memory or threads.
enum class LogStep {
    build_line,      // the line of an event is written out
    queue_line,      // a line is put in the queue
    report_dropped,  // the line that tells how many lines were dropped is written out
    start_thread,    // the logging thread is started
};

// From now on these steps fail as they do without memory (the thread: as one that cannot start), and
// no other; none when empty.
void fail_log_steps(const std::vector<LogStep>& steps);

// Whether that step is to fail now (the logger's own check).
bool step_fails(LogStep step);

}  // namespace tw::log::testing
