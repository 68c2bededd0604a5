// A census of a program's heap, taken from inside it without changing it: preloaded into the
// program (LD_PRELOAD) with BRX_HEAP_CENSUS naming a file, it appends one line to that file each
// time the program gets SIGUSR2:
//
//   live=BYTES free=BYTES top=BYTES mapped=BYTES heap=BYTES
//
// live: blocks in use (blocks held in a thread's cache count as in use); free: free blocks inside
// the heap, kept by the allocator and not given back (fragmentation, with top); top: the free
// space at the heap's end; mapped: blocks large enough to be mapped on their own; heap: the
// heap's whole size. The allocator's full report (malloc_info) goes to the same file after it.
//
// The allocator's figures can only be read safely outside a signal handler, so the signal is
// taken by a thread of the census's own, which waits for it: the program's other threads never
// run the handler (SIGUSR2 is blocked in the thread that loads the census, and so in every
// thread it starts). That thread and its stack are the census's whole cost.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <pthread.h>

namespace {

void* takeCensuses(void* path) {
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    for (;;) {
        int signal = 0;
        if (sigwait(&usr2, &signal) != 0)
            return nullptr;
        FILE* out = std::fopen(static_cast<const char*>(path), "a");
        if (out == nullptr)
            continue;
        if (std::getenv("BRX_HEAP_CENSUS_TRIM") != nullptr)
            malloc_trim(0);
        const struct mallinfo2 info = mallinfo2();
        std::fprintf(out, "live=%zu free=%zu top=%zu mapped=%zu heap=%zu\n", info.uordblks,
                     info.fordblks - info.keepcost, info.keepcost, info.hblkhd, info.arena);
        malloc_info(0, out);
        std::fclose(out);
    }
}

[[gnu::constructor]] void startCensus() {
    const char* path = std::getenv("BRX_HEAP_CENSUS");
    if (path == nullptr || *path == '\0')
        return;
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, takeCensuses, const_cast<char*>(path)) == 0)
        pthread_detach(thread);
    pthread_attr_destroy(&attributes);
}

} // namespace
