#include "core/sync/FleetFetchPacer.h"

#include <algorithm>
#include <utility>

FleetFetchPacer::FleetFetchPacer(platform::Scheduler& scheduler, Fetch fetch, Holds holds)
    : scheduler_(scheduler), fetch_(std::move(fetch)), holds_(std::move(holds)) {}

FleetFetchPacer::~FleetFetchPacer() {
    *alive_ = false;
    settled_.cancel();
}

bool FleetFetchPacer::held(std::int64_t change) const {
    return change > 0 && holds_ && change <= holds_();
}

namespace {

// The change the pushes that wait stand for, with one more that names `change`: the newest they
// named, or none (0) once one named none, which always fetches.
std::int64_t merged(bool waiting, std::int64_t waited, std::int64_t change) {
    return waiting && (waited == 0 || change == 0) ? 0 : std::max(waited, change);
}

} // namespace

void FleetFetchPacer::push(std::int64_t change) {
    Q_ASSERT(scheduler_.isMainQueue());
    if (held(change))
        return;
    if (running_) {
        waitingChange_ = merged(pushWaiting_, waitingChange_, change);
        pushWaiting_ = true;
        return;
    }
    settlingChange_ = merged(pushSettling_, settlingChange_, change);
    pushSettling_ = true;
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
    platform::Duration wait{};
    if (afterPush && int(starts_.size()) >= kBurstFetches && now - starts_.front() < settle)
        wait = settle - (now - starts_.front());
    if (afterPush && !starts_.empty() && now - starts_.back() < emptyPushWait_)
        wait = std::max(wait, emptyPushWait_ - (now - starts_.back()));
    if (wait > platform::Duration::zero()) {
        settled_ = scheduler_.postAfter(wait, [this] {
            settled_.cancel();
            // Another fetch (a poll) brought what the pushes named meanwhile: they were true ones.
            if (pushSettling_ && held(settlingChange_)) {
                pushSettling_ = false;
                settlingChange_ = 0;
                emptyPushWait_ = {};
                return;
            }
            request(true);
        });
        return;
    }
    const std::int64_t named = afterPush ? settlingChange_ : 0;
    if (afterPush) {
        pushSettling_ = false;
        settlingChange_ = 0;
    }
    start(afterPush, named);
}

void FleetFetchPacer::start(bool afterPush, std::int64_t named) {
    starts_.push_back(scheduler_.monotonicNow());
    while (int(starts_.size()) > kBurstFetches)
        starts_.pop_front();
    running_ = true;
    const std::int64_t before = holds_ ? holds_() : 0;
    fetch_(afterPush, [this, alive = alive_, afterPush, named, before] {
        if (!*alive)
            return;
        running_ = false;
        // A push was a true one when its fetch brought the change it named (one that named none: any
        // change); after one that was not, the next push waits longer.
        if (afterPush && holds_) {
            const bool brought = named > 0 ? holds_() >= named : holds_() > before;
            emptyPushWait_ =
                brought ? platform::Duration{}
                        : std::min(platform::Duration(platform::seconds(kLongestSettleSeconds)),
                                   std::max(platform::Duration(platform::seconds(kSettleSeconds)), emptyPushWait_ * 2));
        }
        // The fetch that just ended may have read the zone after a change pushed meanwhile: then it
        // brought it, and the push asks for nothing more.
        if (std::exchange(pushWaiting_, false))
            push(std::exchange(waitingChange_, 0));
    });
}
