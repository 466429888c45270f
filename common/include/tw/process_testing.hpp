// Seams of the spawn layer for its tests. Only code can reach them: no option or environment
// variable sets them, and the programs never call them.
#pragma once

#include <cstdint>
#include <optional>

namespace tw::process::testing {

// The calls that prepare a posix_spawn request, in the order they are made. A step that does not
// apply to a command (standard input not redirected, no working directory, no own process group) is
// not made.
enum class SpawnStep {
    file_actions_init,
    attributes_init,
    dup_stdin,
    dup_stdout,
    dup_stderr,
    close_from,
    chdir,
    set_signal_defaults,
    set_signal_mask,
    set_process_group,
    set_flags,
};

// From now on that step fails with the error number `code` instead of being made; nullopt: none fails.
void fail_spawn_step(std::optional<SpawnStep> step, int code = 0);

// What a run sets up to watch a child once it has started, in that order: its exit watch, then the
// reactor's watch of each captured stream.
enum class AfterSpawn { exit_watch, output_stream, error_stream };

// From now on that step finds no memory (std::bad_alloc) once the child has started; nullopt: none fails.
void fail_after_spawn(std::optional<AfterSpawn> step);

// From now on a child started by fork (die_with_parent) finds its descriptors by listing
// /proc/self/fd, as on kernels before 5.11, even where the kernel can mark them all at once.
void list_descriptors_after_fork(bool on);

// The next `count` waits for a child's end are woken as if its pidfd had become ready, whether or not
// the child has ended, as a stale event of the reactor can wake them.
void deliver_false_exit_wakes(int count);

// How many wakes of a wait for a child's end found the child still running, since the start.
std::uint64_t false_exit_wakes_seen();

}  // namespace tw::process::testing
