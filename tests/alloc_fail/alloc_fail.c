/* A preloaded library for tests: makes chosen allocations fail, as a machine short of memory would.
 *
 * Every allocation function of the C library is replaced by one that forwards to glibc's own
 * (__libc_malloc and friends) unless this allocation is to fail; then it returns NULL with ENOMEM.
 * libstdc++'s operator new allocates through malloc, so it throws std::bad_alloc then.
 *
 * Nothing fails until the library is armed: SIGUSR2 arms it, the next SIGUSR2 disarms it. So a test
 * starts the program, waits until it is ready, arms, drives its scenario, disarms and checks it.
 * On each arm the mode is read again from the file named by TW_ALLOC_FAIL_CONTROL (when it exists)
 * and the counters start from zero, so one process can run many cases. On each toggle the state is
 * written to the file named by TW_ALLOC_FAIL_REPORT as one line, which tells the test that the
 * signal arrived: "armed|disarmed <allocations while armed> <allocations failed>".
 *
 * TW_ALLOC_FAIL (or the control file) chooses what fails while armed:
 *   count           nothing: only count (how many allocations a scenario makes)
 *   nth:N           the Nth allocation after arming fails (once)
 *   random:K:SEED   1 allocation in K fails, chosen by SEED and the allocation's number
 * TW_ALLOC_FAIL_ARMED=1 arms it from the start (for a sweep over start-up).
 * TW_ALLOC_FAIL_TRACE names a file to which the call stack of each failed allocation is appended
 * (addresses with their module and offset: `addr2line -f -C -e MODULE OFFSET` names them), and the
 * call stack of an abort or a crash.
 *
 * The constructor removes these variables and LD_PRELOAD from the environment, so the program's
 * children (the device tool, tar, unzip) run with the ordinary allocator. */
#define _GNU_SOURCE
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

enum mode { MODE_COUNT, MODE_NTH, MODE_RANDOM };

static enum mode fail_mode = MODE_COUNT;
static uint64_t fail_nth;
static uint64_t fail_one_in;
static uint64_t fail_seed;
static char report_path[4096];
static char control_path[4096];
static char trace_path[4096];

static atomic_bool armed;
static atomic_uint_fast64_t made;    /* allocations asked for while armed */
static atomic_uint_fast64_t failed;  /* of those, how many were failed */

static uint64_t mix(uint64_t value) {
    /* splitmix64's finaliser: a number's bits spread over the whole word. */
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

/* One stack at a time in the trace file, so the stacks of threads failing together do not interleave.
 * A fatal signal waits for it a bounded while only: the thread it stops may be the one holding it. */
static pthread_mutex_t trace_lock = PTHREAD_MUTEX_INITIALIZER;

/* The call stack of the allocation being failed, appended to the trace file. backtrace() allocates
 * nothing once it has run (the constructor calls it first). */
static void write_trace(void) {
    if (!trace_path[0]) return;
    void* frames[48];
    int count = backtrace(frames, 48);
    pthread_mutex_lock(&trace_lock);
    int fd = open(trace_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        pthread_mutex_unlock(&trace_lock);
        return;
    }
    static const char start[] = "-- failed allocation\n";
    ssize_t written = write(fd, start, sizeof start - 1);
    (void)written;
    backtrace_symbols_fd(frames, count, fd);
    close(fd);
    pthread_mutex_unlock(&trace_lock);
}

/* With a trace file, an abort or a crash appends its call stack there too, then ends the program as
 * it would have ended. */
static void trace_fatal(int signal_number) {
    int locked = 0;
    for (int attempt = 0; attempt < 1000 && !locked; ++attempt) {
        locked = pthread_mutex_trylock(&trace_lock) == 0;
        if (!locked) usleep(1000);
    }
    int fd = open(trace_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        static const char start[] = "-- fatal signal\n";
        ssize_t written = write(fd, start, sizeof start - 1);
        (void)written;
        void* frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), fd);
        close(fd);
    }
    if (locked) pthread_mutex_unlock(&trace_lock);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

/* Whether the allocation about to be made is to fail. */
static int should_fail(void) {
    if (!atomic_load_explicit(&armed, memory_order_acquire)) return 0;
    uint64_t number = atomic_fetch_add(&made, 1) + 1;
    int fail = 0;
    if (fail_mode == MODE_NTH) fail = number == fail_nth;
    else if (fail_mode == MODE_RANDOM) fail = mix(number ^ mix(fail_seed)) % fail_one_in == 0;
    if (fail) {
        atomic_fetch_add(&failed, 1);
        write_trace();
        errno = ENOMEM;
    }
    return fail;
}

void* malloc(size_t size) { return should_fail() ? NULL : __libc_malloc(size); }
void* calloc(size_t count, size_t size) { return should_fail() ? NULL : __libc_calloc(count, size); }
void* realloc(void* block, size_t size) {
    /* realloc(p, 0) frees: that is no allocation to fail. */
    if (block && size == 0) return __libc_realloc(block, size);
    return should_fail() ? NULL : __libc_realloc(block, size);
}
void* memalign(size_t alignment, size_t size) { return should_fail() ? NULL : __libc_memalign(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
void* valloc(size_t size) { return should_fail() ? NULL : __libc_valloc(size); }
void* pvalloc(size_t size) { return should_fail() ? NULL : __libc_pvalloc(size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    if (should_fail()) return ENOMEM;
    void* block = __libc_memalign(alignment, size);
    if (!block) return ENOMEM;
    *out = block;
    return 0;
}

static uint64_t parse_number(const char** text) {
    uint64_t value = 0;
    while (**text >= '0' && **text <= '9') value = value * 10 + (uint64_t)(*(*text)++ - '0');
    if (**text == ':') ++*text;
    return value;
}

static char* write_number(char* at, uint64_t value) {
    char digits[24];
    int count = 0;
    do digits[count++] = (char)('0' + value % 10); while ((value /= 10) != 0);
    while (count > 0) *at++ = digits[--count];
    return at;
}

/* Only async-signal-safe calls here: it runs in a signal handler. */
static void write_report(int now_armed) {
    if (!report_path[0]) return;
    char line[64];
    const char* state = now_armed ? "armed " : "disarmed ";
    char* end = line;
    while (*state) *end++ = *state++;
    end = write_number(end, atomic_load(&made));
    *end++ = ' ';
    end = write_number(end, atomic_load(&failed));
    *end++ = '\n';
    int fd = open(report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t written = write(fd, line, (size_t)(end - line));
        (void)written;
        close(fd);
    }
}

static void choose_mode(const char* mode) {
    if (strncmp(mode, "nth:", 4) == 0) {
        const char* at = mode + 4;
        fail_mode = MODE_NTH;
        fail_nth = parse_number(&at);
    } else if (strncmp(mode, "random:", 7) == 0) {
        const char* at = mode + 7;
        fail_mode = MODE_RANDOM;
        fail_one_in = parse_number(&at);
        fail_seed = parse_number(&at);
        if (fail_one_in == 0) fail_one_in = 1;
    } else {
        fail_mode = MODE_COUNT;
    }
}

/* The mode in the control file, when there is one. Only async-signal-safe calls. */
static void read_control(void) {
    if (!control_path[0]) return;
    int fd = open(control_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char mode[64];
    ssize_t length = read(fd, mode, sizeof mode - 1);
    close(fd);
    if (length < 0) return;
    mode[length] = '\0';
    choose_mode(mode);
}

static void toggle(int signal_number) {
    (void)signal_number;
    int saved = errno;
    if (atomic_load(&armed)) {
        atomic_store(&armed, 0);
        write_report(0);
    } else {
        read_control();
        atomic_store(&made, 0);
        atomic_store(&failed, 0);
        atomic_store_explicit(&armed, 1, memory_order_release);
        write_report(1);
    }
    errno = saved;
}

static void forget_variable(const char* name) {
    /* unsetenv allocates nothing in glibc; the library is not armed yet anyway. */
    unsetenv(name);
}

__attribute__((constructor)) static void start(void) {
    const char* mode = getenv("TW_ALLOC_FAIL");
    if (mode) choose_mode(mode);
    const char* report = getenv("TW_ALLOC_FAIL_REPORT");
    if (report && strlen(report) < sizeof report_path) strcpy(report_path, report);
    const char* control = getenv("TW_ALLOC_FAIL_CONTROL");
    if (control && strlen(control) < sizeof control_path) strcpy(control_path, control);
    const char* trace = getenv("TW_ALLOC_FAIL_TRACE");
    if (trace && strlen(trace) < sizeof trace_path) {
        strcpy(trace_path, trace);
        void* frames[2];
        backtrace(frames, 2);   /* loads what backtrace() needs now, not while an allocation fails */
        signal(SIGABRT, trace_fatal);
        signal(SIGSEGV, trace_fatal);
        signal(SIGFPE, trace_fatal);
        signal(SIGBUS, trace_fatal);
    }
    const char* armed_at_start = getenv("TW_ALLOC_FAIL_ARMED");
    int arm_now = armed_at_start && strcmp(armed_at_start, "1") == 0;

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = toggle;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, NULL);

    forget_variable("TW_ALLOC_FAIL");
    forget_variable("TW_ALLOC_FAIL_REPORT");
    forget_variable("TW_ALLOC_FAIL_CONTROL");
    forget_variable("TW_ALLOC_FAIL_TRACE");
    forget_variable("TW_ALLOC_FAIL_ARMED");
    forget_variable("LD_PRELOAD");
    atomic_store(&armed, arm_now);
}
