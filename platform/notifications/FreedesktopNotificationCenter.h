#pragma once

#include "platform/clock/Scheduler.h"
#include "platform/log/Logger.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/notifications/PendingRequests.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>

#include <atomic>
#include <optional>

#include <sys/types.h>

namespace platform::notifications {

// Notices shown by the desktop's notification server (org.freedesktop.Notifications) on a
// session bus. Every bus call is asynchronous, so a slow or hung server never blocks the caller.
// The server has no notion of permission: authorisation is granted when it answers.
class FreedesktopNotificationCenter final : public QObject, public NotificationCenter {
    Q_OBJECT
public:
    // Who the notices come from, so that desktops group them under the application and show its
    // icon. Both stay empty for a program outside a bundle.
    struct Sender {
        QString desktopEntry; // the desktop entry's name without ".desktop": the bundle identifier
        QString iconPath;     // absolute path of the bundle's icon
        // The bundle that holds `executablePath`: its identifier and its icon file
        // (CFBundleIdentifier and CFBundleIconFile of Contents/Info.plist).
        static Sender ofBundleHolding(const QString& executablePath);
    };

    explicit FreedesktopNotificationCenter(QDBusConnection bus, Scheduler& scheduler = Scheduler::shared(),
                                           QTimeZone timeZone = QTimeZone::systemTimeZone(),
                                           Sender sender = Sender::ofBundleHolding(currentExecutable()));
    ~FreedesktopNotificationCenter() override;

    AuthorizationStatus authorizationStatus() const override;
    void requestAuthorization(AuthorizationCompletion completion) override;
    void setCategories(const QList<Category>& categories) override;
    void add(const Request& request, AddCompletion completion) override;
    void removePendingRequests(const QStringList& identifiers) override;
    void removeDeliveredNotifications(const QStringList& identifiers) override;
    QList<Request> pendingRequests() const override;

    // The server's identifier of the notice shown for `requestIdentifier`, while it is on screen.
    // On the main queue.
    std::optional<uint> shownIdentifier(const QString& requestIdentifier) const;
    // Closes notices by the server's identifiers, whoever showed them (the service's agent closes
    // what an earlier run of it showed); `done` gets how many the server closed. On the main queue.
    void closeShown(const QList<uint>& shownIds, std::function<void(int closed)> done);

    // True when `bus` is connected and a notification server runs on it or can be started by it.
    static bool serverAvailable(const QDBusConnection& bus);
    // The session bus of a logged-in user, for a root process that posts on that user's desktop;
    // nothing when the user has no session bus or it refuses the connection.
    static std::optional<QDBusConnection> userSessionBus(uid_t uid);

private slots:
    void onNotificationClosed(uint id, uint reason);
    void onActionInvoked(uint id, const QString& actionKey);

private:
    static QString currentExecutable();
    void show(const Request& request, AddCompletion completion);
    void onMainQueue(Task task);

    QDBusConnection bus_;
    Scheduler& scheduler_;
    const Sender sender_;
    Logger log_{QStringLiteral("Notifications")};
    std::atomic<AuthorizationStatus> status_{AuthorizationStatus::NotDetermined};
    PendingRequests pending_;
    // Touched on the main queue only.
    QHash<QString, QList<Action>> actionsByCategory_;
    QHash<QString, uint> shownIdByRequest_;
    QHash<uint, QMap<QString, QString>> userInfoByShownId_;
};

} // namespace platform::notifications
