/*
 * Passes permission requests, posts and removals straight to the notification centre and logs the
 * outcome. It keeps no record of what was posted, so a caller who wants to remove a notice later
 * must hold on to the identifier that scheduling returned.
 */
#include "core/services/NotificationService.h"

#include <QUuid>

using namespace platform::notifications;

NotificationService& NotificationService::shared() {
    static NotificationService service(NotificationCenter::current());
    return service;
}

NotificationService::NotificationService(NotificationCenter& center) : center_(center) {}

void NotificationService::requestPermissions() {
    if (center_.authorizationStatus() != platform::notifications::AuthorizationStatus::NotDetermined)
        return;
    // A plain refusal, with `granted` false and an empty error, leaves no log line.
    center_.requestAuthorization([this](bool granted, const QString& error) {
        if (granted)
            log_.info(QStringLiteral("Notification permission granted."));
        else if (!error.isEmpty())
            log_.error(QStringLiteral("Notification permission error: %1").arg(error));
    });
}

QString NotificationService::scheduleNotification(const QString& title, const QString& body,
                                                  const QString& identifier) {
    Request request;
    request.identifier = identifier + QLatin1Char('_') + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    request.content.title = title;
    request.content.body = body;
    request.content.defaultSound = true;
    center_.add(request, [this, identifier](const QString& error) {
        if (!error.isEmpty())
            log_.error(QStringLiteral("Error scheduling notification '%1': %2").arg(identifier, error));
    });
    // Returned whatever the centre answers, so getting an identifier does not mean the notice was
    // accepted; a failure shows only in the log.
    return request.identifier;
}

void NotificationService::removeNotifications(const QStringList& identifiers) {
    center_.removePendingRequests(identifiers);
    center_.removeDeliveredNotifications(identifiers);
}
