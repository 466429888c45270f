// Sanitizer settings shared by every fuzzer, compiled into each one.
//
// A fuzzer frees millions of small blocks per minute; ASan's default quarantine (256 MB) then holds
// most of the process's memory. 32 MB still catches a use after free within thousands of later
// allocations, and keeps each target well under 200 MB. Stack traces of allocations stay deep enough
// to name the caller (10 frames) while costing less per malloc than the default 30.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=32:malloc_context_size=10";
}
