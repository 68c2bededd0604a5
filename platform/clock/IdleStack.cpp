#include "platform/clock/IdleStack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace platform {
namespace {

// Kept below the caller's frame: the frames of the blocking call and of the work that wakes the
// thread, which would only fault straight back in.
constexpr std::uintptr_t kKeptBelowCaller = 8 * 1024;

struct StackBounds {
    std::uintptr_t low = 0;  // the deepest usable byte, above the guard
    std::uintptr_t high = 0; // the stack's top; zero while unknown or unknowable
    bool looked = false;
};

// Once per thread: for the main thread the C library reads the process's memory map to answer.
thread_local StackBounds tBounds;

StackBounds lookUpBounds() {
    StackBounds bounds;
    bounds.looked = true;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0)
        return bounds;
    void* address = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    const bool known = ::pthread_attr_getstack(&attr, &address, &size) == 0 &&
                       ::pthread_attr_getguardsize(&attr, &guard) == 0 && address != nullptr && size > 0;
    ::pthread_attr_destroy(&attr);
    if (!known)
        return bounds;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The guard is outside what the library reports on current systems; stepping over it once more
    // costs one page that is almost never used and keeps the guard untouched wherever it lies.
    bounds.low = (reinterpret_cast<std::uintptr_t>(address) + guard + page - 1) & ~(page - 1);
    bounds.high = reinterpret_cast<std::uintptr_t>(address) + size;
    return bounds;
}

} // namespace

void releaseIdleStack() {
    if (!tBounds.looked)
        tBounds = lookUpBounds();
    if (tBounds.high == 0)
        return;
    // The frame's own address, not a local's: a local may live elsewhere (a sanitizer's fake stack).
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (frame <= tBounds.low || frame > tBounds.high)
        return; // not on the stack we know (an alternate signal stack): touch nothing
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    if (frame - tBounds.low <= kKeptBelowCaller + page)
        return;
    const std::uintptr_t end = (frame - kKeptBelowCaller) & ~(page - 1);
    // Below the main thread's stack the range may reach pages not mapped yet; the call gives back
    // what is mapped there and reports the rest, which needs no answer.
    ::madvise(reinterpret_cast<void*>(tBounds.low), end - tBounds.low, MADV_DONTNEED);
}

void IdleStackRelease::worked(Clock::time_point now) {
    // Several calls between two blocks are one piece of work: its gap is the one before the first.
    if (blockedSinceWork_) {
        workComesSeldom_ = !lastWork_ || now - *lastWork_ >= idleBefore_;
        blockedSinceWork_ = false;
    }
    holding_ = true;
    lastWork_ = now;
}

IdleStackRelease::Clock::time_point IdleStackRelease::beforeBlocking(Clock::time_point now) {
    blockedSinceWork_ = true;
    if (!holding_)
        return Clock::time_point::max();
    if (!workComesSeldom_ && now - *lastWork_ < idleBefore_)
        return *lastWork_ + idleBefore_;
    releaseIdleStack();
    holding_ = false;
    return Clock::time_point::max();
}

} // namespace platform
