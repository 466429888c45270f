// How many threads run an io_context: one per CPU the process may run on; and how a thread of its own
// runs one.
#pragma once

namespace boost::asio {
class io_context;
}

namespace tw {

// The CPUs of the process's affinity mask (so a pinned program does not oversubscribe its cores),
// at least one.
unsigned usable_cpu_count();

// usable_cpu_count(), at least two.
unsigned runtime_thread_count();

// Runs `context` on the calling thread until it is stopped or runs out of work. A handler that throws
// (one that finds no memory left for what it hands on) ends only itself: the thread goes on, where an
// exception leaving the thread's function would end the program.
void run_io_thread(boost::asio::io_context& context);

}  // namespace tw
