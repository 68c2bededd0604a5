/*
 * Hands jobs to one serial queue together with the manager they work on, and opens the connection
 * there, recording the firmware flags on success.
 */
#include "BrenmoralixDaemon/control/SMCQueue.h"

#include <optional>

SMCQueue::SMCQueue(platform::Scheduler& scheduler, std::shared_ptr<SMCManager> manager)
    : manager_(std::move(manager)), queue_(scheduler.makeSerialQueue(QStringLiteral("app.brenmoralix.smc"))) {}

void SMCQueue::async(Job job) {
    // The job shares ownership of the manager, so it does not depend on this object when it runs.
    queue_->async([manager = manager_, job = std::move(job)] { job(*manager); });
}

void SMCQueue::sync(const Job& job) {
    queue_->sync([this, &job] { job(*manager_); });
}

platform::WorkItem SMCQueue::asyncAfter(platform::Duration delay, Job job) {
    return queue_->asyncAfter(delay, [manager = manager_, job = std::move(job)] { job(*manager); });
}

SMCStatus SMCQueue::open() {
    std::optional<SMCStatus> opened;
    sync([this, &opened](SMCManager& smc) {
        opened = smc.open();
        // A failed open leaves the flags as they were.
        if (*opened)
            firmware_ = {smc.isTahoeFirmware(), smc.isCHLSAvailable(), smc.isForceDischargeAvailable()};
    });
    return *opened;
}
