#pragma once

#include "platform/clock/Scheduler.h"

#include <functional>

// A client's visit makes the service allocate (its connection, its messages, its code check) and
// free it all when the client leaves; the heap keeps the pages that held it, free and dirty, for
// the rest of the process. Once the last client has been gone for `settle` (its connection and
// what it queued released by then), the free pages are handed back, once per visit however many
// clients left together. Main queue.
class HeapRelease {
public:
    HeapRelease(platform::Scheduler& scheduler, std::function<void()> release,
                platform::Duration settle = std::chrono::seconds(2));
    ~HeapRelease();
    HeapRelease(const HeapRelease&) = delete;
    HeapRelease& operator=(const HeapRelease&) = delete;

    // `clientsLeft` is how many clients are still connected: the release waits for the last.
    void clientLeft(std::size_t clientsLeft);

private:
    platform::Scheduler& scheduler_;
    const std::function<void()> release_;
    const platform::Duration settle_;
    platform::WorkItem pending_;
};
