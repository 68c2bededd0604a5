#include "core/sync/FleetFetchPacer.h"

#include <algorithm>

FleetFetchPacer::FleetFetchPacer(platform::Scheduler& scheduler, Fetch fetch, Holds holds)
    : scheduler_(scheduler), fetch_(std::move(fetch)), holds_(std::move(holds)) {}

FleetFetchPacer::~FleetFetchPacer() {
    *alive_ = false;
    settled_.cancel();
}

bool FleetFetchPacer::held(std::int64_t change) const {
    return change > 0 && holds_ && change <= holds_();
}

void FleetFetchPacer::push(std::int64_t change) {
    Q_ASSERT(scheduler_.isMainQueue());
    if (held(change))
        return;
    if (running_) {
        // Remembered by the newest change it names; one that names none always fetches again.
        waitingChange_ = pushWaiting_ && (waitingChange_ == 0 || change == 0) ? 0 : std::max(waitingChange_, change);
        pushWaiting_ = true;
        return;
    }
    request(true);
}

void FleetFetchPacer::poll() {
    Q_ASSERT(scheduler_.isMainQueue());
    if (running_)
        return;
    request(false);
}

void FleetFetchPacer::request(bool afterPush) {
    // A settled fetch is due shortly: it serves this call as well.
    if (!settled_.isCancelled())
        return;
    const platform::MonotonicTime now = scheduler_.monotonicNow();
    const platform::Duration settle = platform::seconds(kSettleSeconds);
    if (afterPush && int(starts_.size()) >= kBurstFetches && now - starts_.front() < settle) {
        settled_ = scheduler_.postAfter(settle - (now - starts_.front()), [this] {
            settled_.cancel();
            request(true);
        });
        return;
    }
    start(afterPush);
}

void FleetFetchPacer::start(bool afterPush) {
    starts_.push_back(scheduler_.monotonicNow());
    while (int(starts_.size()) > kBurstFetches)
        starts_.pop_front();
    running_ = true;
    fetch_(afterPush, [this, alive = alive_] {
        if (!*alive)
            return;
        running_ = false;
        if (!std::exchange(pushWaiting_, false))
            return;
        // The fetch that just ended may have read the zone after the pushed change: then it brought it.
        if (!held(std::exchange(waitingChange_, 0)))
            request(true);
    });
}
