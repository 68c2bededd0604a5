#pragma once

#include "platform/notifications/NotificationCenter.h"

#include <QDBusConnection>

#include <optional>

namespace platform::notifications {

// The session bus whose notification server shows this process's notices: the process's own
// session bus when a server answers on it; else the bus of the session of the user the process runs
// as (a program started without its session's environment, as the service starts its agent); for
// root, the console user's. Nothing when no server answers on any of them.
std::optional<QDBusConnection> notificationServerBus();

// The centre of a program that runs in the user's desktop session (the application, the service's
// agent): the desktop's notification server on notificationServerBus(), or, without one, a centre
// that writes each notice to the log. Made on first use; lives for the process.
NotificationCenter& desktopNotificationCenter();

} // namespace platform::notifications
