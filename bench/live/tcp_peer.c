// The floor for the live fan-out benchmark: a plain loopback TCP sender of the same bytes.
//
//   tcp_peer <connections> <message_bytes> <messages_per_second>
//
// Listens on 127.0.0.1 (an ephemeral port, printed on standard output), accepts the given number
// of connections, then every period sends one message of message_bytes to each connection with
// one send() call per message (looping only on a partial send). Runs until it is killed.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        data += sent;
        size -= (size_t)sent;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: tcp_peer <connections> <message_bytes> <messages_per_second>\n");
        return 2;
    }
    int connections = atoi(argv[1]);
    size_t message_bytes = (size_t)atol(argv[2]);
    double rate = atof(argv[3]);

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = 0};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 4096) != 0) {
        perror("listen");
        return 1;
    }
    socklen_t length = sizeof address;
    getsockname(listener, (struct sockaddr*)&address, &length);
    printf("%d\n", ntohs(address.sin_port));
    fflush(stdout);

    int* fds = calloc((size_t)connections, sizeof(int));
    for (int i = 0; i < connections; ++i) {
        fds[i] = accept(listener, NULL, NULL);
        if (fds[i] < 0) {
            perror("accept");
            return 1;
        }
    }
    char* message = malloc(message_bytes);
    memset(message, 'A', message_bytes);

    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    long period_ns = (long)(1e9 / rate);
    while (1) {
        for (int i = 0; i < connections; ++i) {
            if (fds[i] >= 0 && send_all(fds[i], message, message_bytes) != 0) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
        next.tv_nsec += period_ns;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec += 1;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
    }
}
