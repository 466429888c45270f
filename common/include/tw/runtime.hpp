// How many threads run an io_context: one per CPU the process may run on; how a thread of its own
// runs one; and the signal dispositions both programs start from.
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

// Sets what the program relies on, whatever its parent left it (dispositions set to "ignore" are
// inherited across exec): SIGCHLD to its default, so that every child's status can be collected (ignored,
// the kernel reaps children itself and their statuses are lost), and SIGPIPE ignored, so that a write to
// a closed pipe or socket fails with EPIPE instead of ending the process. Called at the start of main,
// before any thread or child starts.
void set_signal_dispositions();

}  // namespace tw
