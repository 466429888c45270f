// The allocator's settings, read by jemalloc when the program starts (linked in builds without a
// sanitizer, see CMakeLists.txt).
//
// A large reply leaves its freed blocks with the threads that decoded, rendered and wrote it, and an
// MCP server sits idle beside its agent for long stretches: with glibc's malloc, a few bursts of large
// replies left gigabytes resident in its per-thread arenas. jemalloc gives pages that have stayed
// unused for about a second back to the system, from a thread of its own, so this happens while the
// program is idle too:
// - background_thread: purging runs on that thread, not only inside later calls of malloc and free;
// - max_background_threads: one such thread is enough for the few arenas this program uses;
// - dirty_decay_ms: unused pages go back over about a second (the default is ten);
// - muzzy_decay_ms: 0, so they are released at once (MADV_DONTNEED) instead of being kept lazily.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
