#pragma once

#include <chrono>
#include <optional>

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

// For a thread that blocks between pieces of work (the I/O thread between messages, a serial
// queue's worker between tasks). Given back at every block, the stack's pages fault straight back
// in with the next piece of work, and each release costs a flush of the process's address
// translations on every processor that runs it. So the stack is kept while work comes at intervals
// shorter than `idleBefore` (a burst of calls, a reading every few seconds) and given back once the
// thread has been idle that long, which costs it one wake-up when such work stops. Work that came
// after a longer gap than that (a tick once a minute) gives the stack back as soon as it is done:
// the next piece is as far off, and the pages would sit unused until then. One per thread, used by
// that thread only.
class IdleStackRelease {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kIdleBefore = std::chrono::seconds(30);

    explicit IdleStackRelease(Clock::duration idleBefore = kIdleBefore) : idleBefore_(idleBefore) {}

    // The thread did work at `now`: its stack may be deep again.
    void worked(Clock::time_point now);

    // Before the thread blocks: gives the stack back when it is due. Returns when the thread should
    // wake to give it back, or max() when it holds nothing to give back.
    Clock::time_point beforeBlocking(Clock::time_point now);

private:
    const Clock::duration idleBefore_;
    bool holding_ = false;
    bool workComesSeldom_ = true;  // the latest work came after a gap of `idleBefore` or more, or first
    bool blockedSinceWork_ = true; // the next work starts a new piece
    std::optional<Clock::time_point> lastWork_;
};

} // namespace platform
