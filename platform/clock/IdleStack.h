#pragma once

#include <chrono>

namespace platform {

// Gives the calling thread's stack pages well below its current depth back to the system. A thread
// that once went deep (a large read buffer, a long call chain) otherwise keeps those pages dirty for
// the rest of the process although it will not need them until it goes that deep again; a page
// given back costs one fault, and a zeroed page, if it does.
//
// Call it where the thread is about to block for a while (the wait of an idle worker, an event
// loop's `aboutToBlock`). Cheap enough for every block: one system call over pages that are mostly
// not there. The pages just below the caller stay, for the wait itself and what follows the wake.
void releaseIdleStack();

// For a thread that blocks between messages that come close together (the I/O thread in a burst of
// calls): it gives its stack back once it has been idle for `idleBefore`, not at every block, where
// each message would fault the pages of its read and its handlers straight back in. It costs the
// thread one wake-up at the end of each burst. One per thread, used by that thread only.
class IdleStackRelease {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kIdleBefore = std::chrono::seconds(2);

    explicit IdleStackRelease(Clock::duration idleBefore = kIdleBefore) : idleBefore_(idleBefore) {}

    // The thread did work at `now`: its stack may be deep again.
    void worked(Clock::time_point now);

    // Before the thread blocks: gives the stack back when it has been idle long enough. Returns when
    // the thread should wake to give it back, or max() when it holds nothing to give back.
    Clock::time_point beforeBlocking(Clock::time_point now);

private:
    const Clock::duration idleBefore_;
    bool holding_ = false;
    Clock::time_point lastWork_{};
};

} // namespace platform
