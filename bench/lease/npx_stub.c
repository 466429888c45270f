/* A trivial stand-in for `npx`: answers `npx tapwell --version` and any device command at once,
 * with the JSON the command route expects. Compiled by bench/lease/command_overhead.py. */
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "tapwell") != 0) return 1;
    if (argc == 3 && strcmp(argv[2], "--version") == 0) {
        fputs("1.2.3\n", stdout);
        return 0;
    }
    fputs("{\"success\":true}\n", stdout);
    return 0;
}
