/* The floor for the local-network command round trip: two processes over TCP on the loopback
 * address, blocking reads and writes of one request of REQUEST bytes and one answer of ANSWER
 * bytes, either in plain text or through TLS 1.3 with the same pre-shared key, identity and cipher
 * suite as the application's transport, with OpenSSL called directly and nothing else.
 * Prints "p50_us=<p50> p99_us=<p99> handshake_p50_us=<p50> handshakes_per_s=<rate>" (the handshakes
 * only with TLS: 200 one after the other, each a new connection closed once it is up, so the rate is
 * what the one-threaded server sustains for one client that never waits between them).
 * With CLIENT_CPU and SERVER_CPU each side is held on its CPU (-1: left to the scheduler).
 *
 *   bench_psk_pingpong plain|tls ROUND_TRIPS REQUEST ANSWER [CLIENT_CPU SERVER_CPU]
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Both processes use this key directly, so neither side needs a certificate. */
static const unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
static const char kIdentity[] = "brenmoralix";
/* Must name the same suite that context() enables, because key_session() ties the key to it. */
static const unsigned char kSuite[2] = {0x13, 0x01};
enum { kHandshakes = 200 };

static int compare(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    /* Yields -1, 0 or 1. Returning the difference as an int would make 3.2 and 3.7 look equal. */
    return (x > y) - (x < y);
}

/* A negative cpu counts as success and changes nothing. Pid 0 means the caller, so each side has
   to call this after the fork to get its own CPU. */
static int pin(int cpu) {
    if (cpu < 0)
        return 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set);
}

static double now_us(void) {
    struct timespec t;
    /* The monotonic clock keeps wall clock adjustments out of the measured intervals. */
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* Builds a fresh session on each call, since the callbacks hand ownership to OpenSSL. A TLS 1.3
   key needs all three set: secret, cipher and protocol version. */
static SSL_SESSION* key_session(SSL* ssl) {
    SSL_SESSION* session = SSL_SESSION_new();
    SSL_SESSION_set1_master_key(session, kKey, sizeof kKey);
    SSL_SESSION_set_cipher(session, SSL_CIPHER_find(ssl, kSuite));
    SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION);
    return session;
}

/* The length is compared first because id carries no terminating zero. An unknown identity still
   returns 1 with a NULL session, which tells OpenSSL that no key matched rather than that the
   callback failed. */
static int find_session(SSL* ssl, const unsigned char* id, size_t length, SSL_SESSION** session) {
    *session = length == strlen(kIdentity) && memcmp(id, kIdentity, length) == 0 ? key_session(ssl) : NULL;
    return 1;
}

/* The identity points to static storage, so it stays valid after the return. The digest can be
   ignored because only one suite is enabled. */
static int use_session(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* length, SSL_SESSION** session) {
    (void)md;
    *session = key_session(ssl);
    *id = (const unsigned char*)kIdentity;
    *length = strlen(kIdentity);
    return 1;
}

static SSL_CTX* context(int server) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
    /* Without this the server would send session tickets after every handshake, adding work to the
       figures. */
    SSL_CTX_set_num_tickets(ctx, 0);
    if (server)
        SSL_CTX_set_psk_find_session_callback(ctx, find_session);
    else
        SSL_CTX_set_psk_use_session_callback(ctx, use_session);
    return ctx;
}

/* One end: a socket, and its TLS state when there is one. */
struct end {
    int fd;
    /* NULL selects plain reads and writes in put() and get(). */
    SSL* ssl;
};

static int put(struct end* e, const char* bytes, size_t size) {
    if (e->ssl)
        return SSL_write(e->ssl, bytes, (int)size) == (int)size ? 0 : -1;
    return write(e->fd, bytes, size) == (ssize_t)size ? 0 : -1;
}

/* Loops because one read may deliver only part of a message: TLS records carry at most 16384
   bytes, so a 40000-byte answer takes at least three. End of stream counts as failure, which is
   how the server notices that a client has finished. */
static int get(struct end* e, char* bytes, size_t size) {
    size_t got = 0;
    while (got < size) {
        const int n =
            e->ssl ? SSL_read(e->ssl, bytes + got, (int)(size - got)) : (int)read(e->fd, bytes + got, size - got);
        if (n <= 0)
            return -1;
        got += (size_t)n;
    }
    return 0;
}

/* Otherwise a small write could be held back until earlier data is acknowledged, and that delay
   would be measured as round-trip time. */
static void nodelay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

static int dial(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0)
        return -1;
    nodelay(fd);
    return fd;
}

int main(int argc, char** argv) {
    if (argc < 5)
        return 2;
    const int tls = strcmp(argv[1], "tls") == 0;
    const int rounds = atoi(argv[2]);
    const size_t request = (size_t)atoi(argv[3]), answer = (size_t)atoi(argv[4]);
    /* The CPUs count only when both are given; with just one, both sides stay unpinned. */
    const int clientCpu = argc > 6 ? atoi(argv[5]) : -1, serverCpu = argc > 6 ? atoi(argv[6]) : -1;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    /* The port is left at zero so the system picks a free one, which getsockname() then reports. */
    struct sockaddr_in address = {.sin_family = AF_INET};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (rounds <= 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, (struct sockaddr*)&address, &length) != 0)
        return 2;
    const unsigned short port = ntohs(address.sin_port);
    /* Holds requests and answers in turn, hence the larger size. After the fork each process has
       its own copy. */
    char* buffer = calloc(1, request > answer ? request : answer);
    /* Must equal the number of connections the client opens, 201 with TLS, or the server would
       keep waiting in accept() and the client in wait(). */
    const int connections = tls ? kHandshakes + 1 : 1;

    /* The socket already listens, so the client may connect before the child reaches accept(). */
    if (fork() == 0) {
        if (pin(serverCpu) != 0)
            _exit(3);
        SSL_CTX* ctx = tls ? context(1) : NULL;
        for (int c = 0; c < connections; ++c) {
            struct end e = {accept(listener, NULL, NULL), NULL};
            nodelay(e.fd);
            if (ctx) {
                e.ssl = SSL_new(ctx);
                SSL_set_fd(e.ssl, e.fd);
                if (SSL_accept(e.ssl) != 1)
                    _exit(1);
            }
            /* A connection made only for its handshake ends at the first get(). */
            while (get(&e, buffer, request) == 0 && put(&e, buffer, answer) == 0) {
            }
            SSL_free(e.ssl);
            close(e.fd);
        }
        _exit(0);
    }
    close(listener);
    if (pin(clientCpu) != 0)
        return 3;

    double handshake_p50 = 0, handshake_rate = 0;
    if (tls) {
        const double first = now_us();
        SSL_CTX* ctx = context(0);
        double* handshakes = malloc(sizeof(double) * kHandshakes);
        for (int h = 0; h < kHandshakes; ++h) {
            const double start = now_us();
            struct end e = {dial(port), SSL_new(ctx)};
            SSL_set_fd(e.ssl, e.fd);
            if (SSL_connect(e.ssl) != 1)
                return 1;
            /* The sample includes the TCP connect but not the teardown, whereas the rate below
               covers both, plus creating the context. */
            handshakes[h] = now_us() - start;
            SSL_shutdown(e.ssl);
            SSL_free(e.ssl);
            close(e.fd);
        }
        /* For example, 200 handshakes in 100000 us give 200 / 0.1 = 2000 per second. */
        handshake_rate = kHandshakes / ((now_us() - first) / 1e6);
        qsort(handshakes, kHandshakes, sizeof(double), compare);
        handshake_p50 = handshakes[kHandshakes / 2];
        free(handshakes);
    }
    struct end e = {dial(port), NULL};
    if (tls) {
        e.ssl = SSL_new(context(0));
        SSL_set_fd(e.ssl, e.fd);
        if (SSL_connect(e.ssl) != 1)
            return 1;
    }
    double* micros = malloc(sizeof(double) * (size_t)rounds);
    for (int i = 0; i < rounds; ++i) {
        const double start = now_us();
        if (put(&e, buffer, request) != 0 || get(&e, buffer, answer) != 0)
            return 1;
        micros[i] = now_us() - start;
    }
    if (e.ssl)
        SSL_shutdown(e.ssl);
    /* Has to come before wait(): in plain mode this close is what ends the server's read loop and
       lets the child exit. */
    close(e.fd);
    int status = 0;
    wait(&status);
    qsort(micros, (size_t)rounds, sizeof(double), compare);
    /* With 150 rounds the sorted samples at index 75 and 148 (148.5 cut down) are printed; one
       round uses index 0 for both. */
    printf("p50_us=%.2f p99_us=%.2f handshake_p50_us=%.2f handshakes_per_s=%.0f\n", micros[rounds / 2],
           micros[(size_t)(rounds * 0.99)], handshake_p50, handshake_rate);
    return 0;
}
