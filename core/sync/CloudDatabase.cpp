#include "core/sync/CloudDatabase.h"

namespace devicesync {

platform::cloud::Result<platform::cloud::RecordStore*> CloudDatabase::store() {
    if (!store_) {
        auto opened = opener_();
        if (!opened.ok())
            return opened.error();
        store_ = std::move(opened.value());
    }
    return store_.get();
}

platform::cloud::Result<platform::cloud::Done> CloudDatabase::ensureListening(std::function<void()> onPush) {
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
