/* The floor for the link's round trip: two processes, a Unix-domain socket pair, blocking read and
 * write of a small message, nothing else. Prints "p50_us=<p50> p99_us=<p99> switches_per_rt=<n>
 * faults_per_rt=<n>": the context switches of both processes per round trip (each one a thread
 * that went to sleep or was put off the CPU), and their minor page faults (the answering side's
 * from its start).
 *
 *   bench_pingpong [ROUND_TRIPS [CLIENT_CPU SERVER_CPU]]
 *
 * With the CPUs given, the side that times the round trips runs on CLIENT_CPU only and the side
 * that answers on SERVER_CPU only (the same number for both on one CPU).
 */
#define _GNU_SOURCE
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int compare(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static int pin(int cpu) {
    if (cpu < 0)
        return 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set);
}

static long switches(const struct rusage* usage) {
    return usage->ru_nvcsw + usage->ru_nivcsw;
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
    const int clientCpu = argc > 3 ? atoi(argv[2]) : -1;
    const int serverCpu = argc > 3 ? atoi(argv[3]) : -1;
    int fds[2];
    if (rounds <= 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 2;
    char message[64] = {0};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        if (pin(serverCpu) != 0)
            _exit(2);
        while (exchange(fds[1], message, sizeof message, 0) == 0) {
        }
        _exit(0);
    }
    close(fds[1]);
    if (pin(clientCpu) != 0)
        return 2;
    double* micros = malloc(sizeof(double) * (size_t)rounds);
    struct rusage before;
    getrusage(RUSAGE_SELF, &before);
    for (int i = 0; i < rounds; ++i) {
        struct timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        if (exchange(fds[0], message, sizeof message, 1) != 0)
            return 1;
        clock_gettime(CLOCK_MONOTONIC, &end);
        micros[i] = (double)(end.tv_sec - start.tv_sec) * 1e6 + (double)(end.tv_nsec - start.tv_nsec) / 1e3;
    }
    struct rusage after, server;
    getrusage(RUSAGE_SELF, &after);
    close(fds[0]);
    int status = 0;
    if (wait4(child, &status, 0, &server) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 1;
    qsort(micros, (size_t)rounds, sizeof(double), compare);
    printf("p50_us=%.2f p99_us=%.2f switches_per_rt=%.2f faults_per_rt=%.4f\n", micros[rounds / 2],
           micros[(size_t)(rounds * 0.99)], (double)(switches(&after) - switches(&before) + switches(&server)) / rounds,
           (double)(after.ru_minflt - before.ru_minflt + server.ru_minflt) / rounds);
    free(micros);
    return 0;
}
