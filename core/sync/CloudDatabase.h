#pragma once

#include "platform/clock/Scheduler.h"
#include "platform/cloud/RecordStore.h"

#include <functional>
#include <memory>

namespace devicesync {

// The cloud manager's database and the serial queue that alone touches it. The store is opened on
// first use and again after a failed open, so a database that comes into being later (a server
// started after the application) is reached without a restart.
class CloudDatabase {
public:
    using Opener = std::function<platform::cloud::Result<std::unique_ptr<platform::cloud::RecordStore>>()>;

    CloudDatabase(std::shared_ptr<platform::SerialQueue> queue, Opener opener)
        : queue_(std::move(queue)), opener_(std::move(opener)) {}

    platform::SerialQueue& queue() { return *queue_; }

    // On the queue: the open store, or why it cannot be opened.
    platform::cloud::Result<platform::cloud::RecordStore*> store();

    // On the queue: starts the store's push listener unless it runs.
    platform::cloud::Result<platform::cloud::Done> ensureListening(std::function<void()> onPush);

private:
    std::shared_ptr<platform::SerialQueue> queue_;
    Opener opener_;
    std::unique_ptr<platform::cloud::RecordStore> store_;
    std::unique_ptr<platform::cloud::PushListener> listener_;
};

} // namespace devicesync
