/*
 * Holds the process-wide choice of centre, falling back to a log centre built on first need, and
 * hands user responses to the one registered handler.
 */
#include "platform/notifications/NotificationCenter.h"

#include "platform/notifications/LoggingNotificationCenter.h"

#include <atomic>

namespace platform::notifications {
namespace {

std::atomic<NotificationCenter*> installedCenter{nullptr};

} // namespace

NotificationCenter& NotificationCenter::current() {
    if (NotificationCenter* installed = installedCenter.load())
        return *installed;
    // Never destroyed: notices may be raised until the very end.
    static NotificationCenter* const defaultCenter = new LoggingNotificationCenter();
    return *defaultCenter;
}

void NotificationCenter::setCurrent(NotificationCenter* center) {
    installedCenter.store(center);
}

void NotificationCenter::setResponseHandler(ResponseHandler handler) {
    const std::lock_guard<std::mutex> lock(responseMutex_);
    responseHandler_ = std::move(handler);
}

void NotificationCenter::deliverResponse(const Response& response) const {
    ResponseHandler handler;
    {
        // The handler is copied under the lock but called after its release, so it may itself call
        // setResponseHandler() without deadlocking on the non-recursive mutex.
        const std::lock_guard<std::mutex> lock(responseMutex_);
        handler = responseHandler_;
    }
    if (handler)
        handler(response);
}

} // namespace platform::notifications
