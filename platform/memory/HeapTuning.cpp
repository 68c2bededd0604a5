#include "platform/memory/HeapTuning.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>

namespace platform::memory {
namespace {

// The C library's tunables are read from this variable as the program is loaded, and only then.
constexpr const char* kTunables = "GLIBC_TUNABLES";
// Set for the restart only: the program starts itself again at most once. Under secure execution the
// C library drops the tunables from the environment, but keeps this.
constexpr const char* kRestarted = "BRX_HEAP_RESTARTED";

// Each thread keeps up to seven freed blocks of every small size for itself. On a service whose
// threads wake a few times a minute that buys no speed, and what they keep stays in use as far as
// the heap is concerned: tens of KiB after start, more after every client's visit, and it pins the
// pages around it.
// The stacks of ended threads are kept for threads to come, each with the pages at its top dirty.
// The service's queues start a thread now and then, and a client's visit starts two: with the
// cache, every visit would leave their stacks behind.
constexpr std::array kSettings = {std::string_view("glibc.malloc.tcache_count=0"),
                                  std::string_view("glibc.pthread.stack_cache_size=0")};

void restartWithoutThreadCaches(char** argv) {
    // Started again already: whatever became of the tunables, it runs on, and what it starts does
    // not inherit the marker.
    if (std::getenv(kRestarted) != nullptr) {
        ::unsetenv(kRestarted);
        return;
    }
    // A program that gained rights as it started (a file capability, set-user-ID) gets no tunables
    // from its environment: starting again would not change that.
    if (::getauxval(AT_SECURE) != 0)
        return;
    const char* current = std::getenv(kTunables);
    const std::string_view given = current != nullptr ? current : "";
    std::string tunables(given);
    for (const std::string_view setting : kSettings) {
        // Whoever set a tunable (this program before its restart, or someone tuning it) decides.
        const std::string_view name = setting.substr(0, setting.find('=') + 1);
        if (given.find(name) != std::string_view::npos)
            continue;
        if (!tunables.empty())
            tunables += ':';
        tunables += setting;
    }
    if (tunables == given)
        return;
    // By its own path, not /proc/self/exe: the process is named after the file it runs.
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0 || length >= ssize_t(sizeof self - 1))
        return;
    self[length] = '\0';
    if (::setenv(kTunables, tunables.c_str(), 1) != 0 || ::setenv(kRestarted, "1", 1) != 0)
        return;
    ::execv(self, argv);
    // Not restarted: it runs with the caches, and what it starts does not inherit the setting.
    ::unsetenv(kRestarted);
    if (current != nullptr)
        ::setenv(kTunables, current, 1);
    else
        ::unsetenv(kTunables);
}

} // namespace

void keepHeapSmall(char** argv) {
    restartWithoutThreadCaches(argv);
    constexpr int kLargeBlock = 64 * 1024;
    // One heap for every thread (a thread's own arena would keep pages of its own).
    ::mallopt(M_ARENA_MAX, 1);
    // Large buffers go back to the system when freed instead of staying in the heap.
    ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    // The end of the heap goes back once 64 KiB of it are free, all of it: by default 128 KiB
    // stay, grown by the first peak and dirty from then on.
    ::mallopt(M_TRIM_THRESHOLD, kLargeBlock);
    ::mallopt(M_TOP_PAD, 0);
    // Freed small blocks join their neighbours at once instead of waiting in lists of their own,
    // where they keep the free space around them in pieces.
    ::mallopt(M_MXFAST, 0);
}

void releaseFreePages() {
    ::malloc_trim(0);
}

} // namespace platform::memory
