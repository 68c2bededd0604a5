#pragma once

#include "platform/log/Logger.h"
#include "platform/notifications/NotificationCenter.h"

#include <QStringList>

// A thin wrapper around the notification centre for the application's own threshold notices:
// ask for permission, post at once, remove. No cooldown, no categories, no relay.
class NotificationService {
public:
    static NotificationService& shared();

    explicit NotificationService(platform::notifications::NotificationCenter& center);

    // Asks for permission only while it has not been decided yet.
    void requestPermissions();
    // Posts a notice now under `identifier` + "_" + a fresh UUID, so every call is a separate notice.
    // Returns the request identifier used.
    QString scheduleNotification(const QString& title, const QString& body, const QString& identifier);
    // Removes pending and delivered notices whose request identifiers are exactly these.
    void removeNotifications(const QStringList& identifiers);

private:
    platform::notifications::NotificationCenter& center_;
    platform::Logger log_{QStringLiteral("NotificationService")};
};
