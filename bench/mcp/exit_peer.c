// The peer of figure 5 of concurrency.py: a process that holds MB megabytes in small blocks (allocated
// by a second thread, in its own malloc arena, as a large reply's tree is), says "ready", and ends with
// _Exit when a byte arrives on its standard input. The time from that byte to its reaping is what the
// kernel takes to free that much memory.
//
// Usage: exit_peer MB
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static size_t megabytes;

static void* fill(void* unused) {
    (void)unused;
    for (size_t held = 0; held < (megabytes << 20); held += 64) {
        char* block = malloc(48);
        if (!block) abort();
        memset(block, 1, 48);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    megabytes = strtoul(argv[1], NULL, 10);
    pthread_t filler;
    pthread_create(&filler, NULL, fill, NULL);
    pthread_join(filler, NULL);
    printf("ready\n");
    fflush(stdout);
    char byte;
    if (read(0, &byte, 1) < 0) return 1;
    _Exit(0);
}
