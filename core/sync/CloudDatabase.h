#pragma once

#include "platform/clock/Scheduler.h"
#include "platform/cloud/RecordStore.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace devicesync {

// The cloud manager's database and the serial queue ("app.brenmoralix.cloud") that alone touches
// it. The store is opened on first use and again after a failed open, so a database that comes
// into being later (a server started after the application) is reached without a restart.
//
// It has one owner, and its work reaches it by reference, never keeping it (and with it the queue
// and its worker) alive: when the owner lets it go, the work it is running finishes first and the
// work still queued never runs, so nothing of it runs past its owner, nor past the process's exit.
class CloudDatabase {
public:
    using Opener = std::function<platform::cloud::Result<std::unique_ptr<platform::cloud::RecordStore>>()>;

    // The first work reaches the queue after a pause drawn from nothing to `startSpread` (none when
    // it is zero), and the work given meanwhile after it, in order: Macs started together (after a
    // power cut, or by a test of many) reach the server spread rather than in the same moment.
    CloudDatabase(platform::Scheduler& scheduler, Opener opener, platform::Duration startSpread = {});
    ~CloudDatabase();
    CloudDatabase(const CloudDatabase&) = delete;
    CloudDatabase& operator=(const CloudDatabase&) = delete;

    // Runs `work` on the queue with this database, unless the database is gone before it starts. Any
    // thread: the store's own work (a key read that asks for a save, say) may queue more from the queue.
    void async(std::function<void(CloudDatabase&)> work);

    // On the queue: the open store, or why it cannot be opened. An open that failed is not tried again
    // before a pause below `kReopenPause`: the calls meanwhile get its failure.
    platform::cloud::Result<platform::cloud::RecordStore*> store();
    static constexpr platform::Duration kReopenPause = std::chrono::seconds(2);

    // On the queue: starts the store's push listener unless it runs.
    platform::cloud::Result<platform::cloud::Done> ensureListening(platform::cloud::PushHandler onPush);

private:
    void release();

    platform::Scheduler& scheduler_;
    // The work given before the start's pause ended, in order; empty once it has. Guarded by
    // `heldMutex_`, since work may be given from the queue as well as from the main queue.
    std::mutex heldMutex_;
    bool released_ = true;
    std::vector<std::function<void(CloudDatabase&)>> held_;
    platform::WorkItem started_;
    std::shared_ptr<platform::SerialQueue> queue_;
    Opener opener_;
    std::unique_ptr<platform::cloud::RecordStore> store_;
    // The queue's: why the last open failed, and when one may be tried again.
    std::optional<platform::cloud::Error> failedOpen_;
    platform::MonotonicTime reopenAt_{};
    std::unique_ptr<platform::cloud::PushListener> listener_;
};

} // namespace devicesync
