#include "platform/notifications/NotificationCenter.h"

#include "platform/notifications/FreedesktopNotificationCenter.h"
#include "platform/notifications/LoggingNotificationCenter.h"

#include "platform/power/MachinePower.h"

#include <atomic>
#include <memory>

#include <pwd.h>
#include <unistd.h>

namespace platform::notifications {
namespace {

std::atomic<NotificationCenter*> installedCenter{nullptr};

// The session bus of the user logged in at the console, for a root service that has none of its
// own; nothing when nobody is logged in or that user's session cannot be reached.
std::optional<QDBusConnection> consoleUserSessionBus() {
    if (::geteuid() != 0)
        return std::nullopt;
    const std::optional<QString> user = power::MachineConsoleUser().consoleUser();
    if (!user)
        return std::nullopt;
    const struct passwd* account = ::getpwnam(user->toLocal8Bit().constData());
    if (!account)
        return std::nullopt;
    return FreedesktopNotificationCenter::userSessionBus(account->pw_uid);
}

std::unique_ptr<NotificationCenter> makeDefaultCenter() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (FreedesktopNotificationCenter::serverAvailable(bus))
        return std::make_unique<FreedesktopNotificationCenter>(bus);
    if (const auto userBus = consoleUserSessionBus();
        userBus && FreedesktopNotificationCenter::serverAvailable(*userBus))
        return std::make_unique<FreedesktopNotificationCenter>(*userBus);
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

void NotificationCenter::setResponseHandler(ResponseHandler handler) {
    const std::lock_guard<std::mutex> lock(responseMutex_);
    responseHandler_ = std::move(handler);
}

void NotificationCenter::deliverResponse(const Response& response) const {
    ResponseHandler handler;
    {
        const std::lock_guard<std::mutex> lock(responseMutex_);
        handler = responseHandler_;
    }
    if (handler)
        handler(response);
}

} // namespace platform::notifications
