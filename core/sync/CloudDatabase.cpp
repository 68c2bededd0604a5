#include "core/sync/CloudDatabase.h"

namespace devicesync {

CloudDatabase::CloudDatabase(platform::Scheduler& scheduler, Opener opener)
    : queue_(scheduler.makeSerialQueue(QStringLiteral("app.brenmoralix.cloud"))), opener_(std::move(opener)) {}

CloudDatabase::~CloudDatabase() {
    // The queue goes first, and this database holds it alone: the work it runs ends while the store
    // and the listener still exist, and what is still queued never runs.
    Q_ASSERT(!queue_->isCurrent());
    queue_.reset();
}

void CloudDatabase::async(std::function<void(CloudDatabase&)> work) {
    queue_->async([this, work = std::move(work)] { work(*this); });
}

platform::cloud::Result<platform::cloud::RecordStore*> CloudDatabase::store() {
    Q_ASSERT(queue_->isCurrent());
    if (!store_) {
        auto opened = opener_();
        if (!opened.ok())
            return opened.error();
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
