#pragma once

// How the cloud manager's parts hand work to its queue and take the answer back on the main queue.
#include "core/sync/CloudDatabase.h"
#include "core/sync/CloudKitManager.h"

#include <QPointer>

template <class T>
void CloudKitManager::onDatabase(std::function<platform::cloud::Result<T>(platform::cloud::RecordStore&)> work,
                                 std::function<void(CloudKitManager&, platform::cloud::Result<T>)> done) {
    QPointer<CloudKitManager> self(this);
    platform::Scheduler* scheduler = &scheduler_;
    database_->async(
        [scheduler, self, work = std::move(work), done = std::move(done)](devicesync::CloudDatabase& database) {
            auto store = database.store();
            platform::cloud::Result<T> result =
                store.ok() ? work(*store.value()) : platform::cloud::Result<T>(store.error());
            scheduler->post([self, done, result = std::move(result)] {
                if (self)
                    done(*self, result);
            });
        });
}
