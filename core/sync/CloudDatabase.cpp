#include "core/sync/CloudDatabase.h"

#include "platform/clock/Jitter.h"

#include <utility>

namespace devicesync {

CloudDatabase::CloudDatabase(platform::Scheduler& scheduler, Opener opener, platform::Duration startSpread)
    : scheduler_(scheduler), queue_(scheduler.makeSerialQueue(QStringLiteral("app.brenmoralix.cloud"))),
      opener_(std::move(opener)) {
    if (startSpread > platform::Duration::zero()) {
        released_ = false;
        started_ = scheduler_.postAfter(platform::fullJitter(startSpread), [this] { release(); });
    }
}

CloudDatabase::~CloudDatabase() {
    started_.cancel();
    // The queue goes first, and this database holds it alone: the work it runs ends while the store
    // and the listener still exist, and what is still queued never runs.
    Q_ASSERT(!queue_->isCurrent());
    queue_.reset();
}

void CloudDatabase::async(std::function<void(CloudDatabase&)> work) {
    {
        const std::lock_guard lock(heldMutex_);
        if (!released_) {
            held_.push_back(std::move(work));
            return;
        }
    }
    queue_->async([this, work = std::move(work)] { work(*this); });
}

void CloudDatabase::release() {
    Q_ASSERT(scheduler_.isMainQueue());
    started_.cancel();
    // The held work goes to the queue under the lock, so that work given meanwhile from another
    // thread cannot overtake it.
    const std::lock_guard lock(heldMutex_);
    released_ = true;
    for (auto& work : std::exchange(held_, {}))
        queue_->async([this, work = std::move(work)] { work(*this); });
}

platform::cloud::Result<platform::cloud::RecordStore*> CloudDatabase::store() {
    Q_ASSERT(queue_->isCurrent());
    if (!store_) {
        // The calls queued behind an open that failed (a start's several, a server that timed out)
        // share its failure rather than each asking the server again, for a pause drawn below
        // `kReopenPause`: a busy server's waiting connections are not multiplied by its clients' calls.
        const platform::MonotonicTime now = scheduler_.monotonicNow();
        if (failedOpen_ && now < reopenAt_)
            return *failedOpen_;
        auto opened = opener_();
        if (!opened.ok()) {
            failedOpen_ = opened.error();
            reopenAt_ = now + platform::fullJitter(kReopenPause);
            return opened.error();
        }
        failedOpen_.reset();
        store_ = std::move(opened.value());
    }
    return store_.get();
}

platform::cloud::Result<platform::cloud::Done> CloudDatabase::ensureListening(platform::cloud::PushHandler onPush) {
    Q_ASSERT(queue_->isCurrent());
    if (listener_)
        return platform::cloud::Done{};
    auto opened = store();
    if (!opened.ok())
        return opened.error();
    auto listener = opened.value()->listen(std::move(onPush));
    if (!listener.ok())
        return listener.error();
    listener_ = std::move(listener.value());
    return platform::cloud::Done{};
}

} // namespace devicesync
