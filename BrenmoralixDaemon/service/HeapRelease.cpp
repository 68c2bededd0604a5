#include "BrenmoralixDaemon/service/HeapRelease.h"

#include "BrenmoralixDaemon/control/MainQueue.h"

HeapRelease::HeapRelease(platform::Scheduler& scheduler, std::function<void()> release, platform::Duration settle)
    : scheduler_(scheduler), release_(std::move(release)), settle_(settle) {}

HeapRelease::~HeapRelease() {
    pending_.cancel();
}

void HeapRelease::clientLeft(std::size_t clientsLeft) {
    BRX_ASSERT_MAIN_QUEUE(scheduler_);
    // Another client that leaves before the release moves it on: one release after the last.
    pending_.cancel();
    if (clientsLeft > 0 || !release_)
        return;
    pending_ = scheduler_.postAfter(settle_, release_);
}
