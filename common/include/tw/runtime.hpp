// How many threads run an io_context: one per CPU the process may run on.
#pragma once

namespace tw {

// The CPUs of the process's affinity mask (so a pinned program does not oversubscribe its cores),
// at least two.
unsigned runtime_thread_count();

}  // namespace tw
