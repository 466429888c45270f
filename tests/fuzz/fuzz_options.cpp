// Sanitizer settings shared by every fuzzer, compiled into each one.
//
// A fuzzer frees millions of small blocks per minute; ASan's default quarantine (256 MB) then holds
// most of the process's memory. 32 MB still catches a use after free within thousands of later
// allocations, and keeps each target well under 200 MB. Each allocation records 5 frames of its
// stack instead of 30 (unwinding and storing them was a tenth of each execution; 5 still name the
// owner in a report), and fresh blocks are not filled with a pattern byte.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=32:malloc_context_size=5:max_malloc_fill_size=0";
}
