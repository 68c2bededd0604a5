/*
 * Passes work on the SMC connection to one serial queue and keeps a mutex-guarded record of the
 * values last seen, so holds() can answer without waiting for that queue. A job is counted as
 * pending before it runs, and runJob() publishes the manager's values once it ends. holds() relies
 * on those values only while the count is zero.
 */
#include "BrenmoralixDaemon/smc/SMCQueue.h"

#include <algorithm>
#include <optional>

SMCQueue::SMCQueue(platform::Scheduler& scheduler, std::shared_ptr<SMCManager> manager)
    : manager_(std::move(manager)), queue_(scheduler.makeSerialQueue(QStringLiteral("app.brenmoralix.smc"))) {}

void SMCQueue::runJob(SMCManager& manager, Seen& seen, const Job& job) {
    job(manager);
    // New values and the lower count appear under one lock, so holds() cannot meet a zero count
    // beside values from before the job.
    const std::lock_guard lock(seen.mutex);
    seen.values = manager.seenValues();
    --seen.pending;
}

void SMCQueue::async(Job job) {
    {
        const std::lock_guard lock(seen_->mutex);
        ++seen_->pending;
    }
    // The captured shared pointers keep the manager and the record alive for a job that outlasts
    // this object; sync() can capture references because its caller waits.
    queue_->async([manager = manager_, seen = seen_, job = std::move(job)] { runJob(*manager, *seen, job); });
}

void SMCQueue::sync(const Job& job) {
    {
        const std::lock_guard lock(seen_->mutex);
        ++seen_->pending;
    }
    queue_->sync([this, &job] { runJob(*manager_, *seen_, job); });
}

platform::WorkItem SMCQueue::asyncAfter(platform::Duration delay, Job job) {
    // Counted once it runs: until then it may be cancelled, and the keys it will write are not
    // known here.
    return queue_->asyncAfter(delay, [manager = manager_, seen = seen_, job = std::move(job)] {
        {
            const std::lock_guard lock(seen->mutex);
            ++seen->pending;
        }
        runJob(*manager, *seen, job);
    });
}

bool SMCQueue::holds(const KeyValues& values) const {
    const std::lock_guard lock(seen_->mutex);
    if (seen_->pending != 0)
        return false;
    return std::all_of(values.begin(), values.end(), [this](const auto& wanted) {
        const std::uint32_t key = platform::smc::encodeKey(wanted.first);
        const auto known = std::find_if(seen_->values.begin(), seen_->values.end(),
                                        [key](const SMCManager::SeenValue& seen) { return seen.key == key; });
        if (known == seen_->values.end() || known->value.size() < wanted.second.size())
            return false;
        // A wanted {2} matches a seen {2, 0, 0} but not {2, 1}.
        const auto rest = known->value.begin() + static_cast<std::ptrdiff_t>(wanted.second.size());
        return std::equal(known->value.begin(), rest, wanted.second.begin()) &&
               std::all_of(rest, known->value.end(), [](std::uint8_t byte) { return byte == 0; });
    });
}

SMCStatus SMCQueue::open() {
    std::optional<SMCStatus> opened;
    sync([this, &opened](SMCManager& smc) {
        opened = smc.open();
        // A failed open leaves firmware_ as it was.
        if (*opened)
            firmware_ = {smc.isTahoeFirmware(), smc.isCHLSAvailable(), smc.isForceDischargeAvailable(),
                         smc.readsOnly()};
    });
    return *opened;
}
