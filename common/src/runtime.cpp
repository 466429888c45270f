/*
 * Answers how many CPUs this process may run on and how many runtime threads to start, runs an I/O
 * loop that outlives handlers that throw, and sets the process's SIGCHLD and SIGPIPE handling;
 * none of these keeps state of its own.
 */
#include "tw/runtime.hpp"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include <boost/asio/io_context.hpp>

namespace tw {

unsigned usable_cpu_count() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    // The affinity mask counts only the CPUs this process may use, which can be fewer than are
    // installed; if the call fails, hardware_concurrency is used instead, and it may report 0.
    unsigned cpus = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? static_cast<unsigned>(CPU_COUNT(&usable))
                                                                       : std::thread::hardware_concurrency();
    return std::max(1u, cpus);
}

// At least two, so a process limited to one CPU still gets two threads.
unsigned runtime_thread_count() { return std::max(2u, usable_cpu_count()); }

void run_io_thread(boost::asio::io_context& context) {
    for (;;) {
        try {
            // run returns once the context has no work left; a handler that throws unwinds out of
            // run, and the loop calls run again so the remaining handlers are still served.
            context.run();
            return;
        } catch (...) {
            // That handler is gone; the others still run.
        }
    }
}

}  // namespace tw

namespace tw {

void set_signal_dispositions() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &action, nullptr);
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace tw
