#include "platform/notifications/NotificationCenter.h"

#include "platform/notifications/FreedesktopNotificationCenter.h"
#include "platform/notifications/LoggingNotificationCenter.h"

#include <atomic>
#include <memory>

namespace platform::notifications {
namespace {

std::atomic<NotificationCenter*> installedCenter{nullptr};

std::unique_ptr<NotificationCenter> makeDefaultCenter() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (FreedesktopNotificationCenter::serverAvailable(bus))
        return std::make_unique<FreedesktopNotificationCenter>(bus);
    return std::make_unique<LoggingNotificationCenter>();
}

} // namespace

NotificationCenter& NotificationCenter::current() {
    if (NotificationCenter* installed = installedCenter.load())
        return *installed;
    // Lives for the process and is never destroyed: notices may be raised until the very end,
    // after the Qt objects it talks through are gone.
    static NotificationCenter* const defaultCenter = makeDefaultCenter().release();
    return *defaultCenter;
}

void NotificationCenter::setCurrent(NotificationCenter* center) {
    installedCenter.store(center);
}

} // namespace platform::notifications
