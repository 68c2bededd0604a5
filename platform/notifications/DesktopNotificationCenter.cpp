#include "platform/notifications/DesktopNotificationCenter.h"

#include "platform/notifications/FreedesktopNotificationCenter.h"
#include "platform/notifications/LoggingNotificationCenter.h"
#include "platform/power/MachinePower.h"
#include "platform/process/UserIdentity.h"

#include <unistd.h>

namespace platform::notifications {
namespace {

// The session bus of the user logged in at the console, for a root process that has none of its
// own; nothing when nobody is logged in or that user's session cannot be reached.
std::optional<QDBusConnection> consoleUserSessionBus() {
    const std::optional<QString> user = power::MachineConsoleUser().consoleUser();
    const std::optional<UserIdentity> account = user ? UserIdentity::forName(*user) : std::nullopt;
    return account ? FreedesktopNotificationCenter::userSessionBus(account->uid) : std::nullopt;
}

} // namespace

std::optional<QDBusConnection> notificationServerBus() {
    if (QDBusConnection bus = QDBusConnection::sessionBus(); FreedesktopNotificationCenter::serverAvailable(bus))
        return bus;
    const std::optional<QDBusConnection> bus =
        ::geteuid() == 0 ? consoleUserSessionBus() : FreedesktopNotificationCenter::userSessionBus(::geteuid());
    if (bus && FreedesktopNotificationCenter::serverAvailable(*bus))
        return bus;
    return std::nullopt;
}

NotificationCenter& desktopNotificationCenter() {
    // Never destroyed: notices may be raised until the very end, after the Qt objects it talks
    // through are gone.
    static NotificationCenter* const center = []() -> NotificationCenter* {
        if (const std::optional<QDBusConnection> bus = notificationServerBus())
            return new FreedesktopNotificationCenter(*bus);
        return new LoggingNotificationCenter();
    }();
    return *center;
}

} // namespace platform::notifications
