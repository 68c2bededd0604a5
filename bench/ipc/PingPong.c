/* The floor for the link's round trip: two processes, a Unix-domain socket pair, blocking read and
 * write of a small message, nothing else. Prints "p50_us=<p50> p99_us=<p99>".
 *
 *   bench_pingpong [ROUND_TRIPS]
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int compare(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static int exchange(int fd, char* message, size_t size, int first) {
    if (first && write(fd, message, size) != (ssize_t)size)
        return -1;
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, message + got, size - got);
        if (n <= 0)
            return -1;
        got += (size_t)n;
    }
    if (!first && write(fd, message, size) != (ssize_t)size)
        return -1;
    return 0;
}

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 20000;
    int fds[2];
    if (rounds <= 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 2;
    char message[64] = {0};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        while (exchange(fds[1], message, sizeof message, 0) == 0) {
        }
        _exit(0);
    }
    close(fds[1]);
    double* micros = malloc(sizeof(double) * (size_t)rounds);
    for (int i = 0; i < rounds; ++i) {
        struct timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        if (exchange(fds[0], message, sizeof message, 1) != 0)
            return 1;
        clock_gettime(CLOCK_MONOTONIC, &end);
        micros[i] = (double)(end.tv_sec - start.tv_sec) * 1e6 + (double)(end.tv_nsec - start.tv_nsec) / 1e3;
    }
    close(fds[0]);
    waitpid(child, NULL, 0);
    qsort(micros, (size_t)rounds, sizeof(double), compare);
    printf("p50_us=%.2f p99_us=%.2f\n", micros[rounds / 2], micros[(size_t)(rounds * 0.99)]);
    free(micros);
    return 0;
}
