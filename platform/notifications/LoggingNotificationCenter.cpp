/*
 * Stands in for a desktop by writing notices to the log: untriggered requests go straight to
 * deliver(), triggered ones reach it through pending_ when due. With no screen there is nothing to
 * click or withdraw, so categories and the removal of delivered notices have no effect.
 */
#include "platform/notifications/LoggingNotificationCenter.h"

namespace platform::notifications {

LoggingNotificationCenter::LoggingNotificationCenter(Scheduler& scheduler, QTimeZone timeZone)
    : pending_(scheduler, std::move(timeZone), [this](const Request& request) { deliver(request); }) {}

AuthorizationStatus LoggingNotificationCenter::authorizationStatus() const {
    return status_.load();
}

void LoggingNotificationCenter::requestAuthorization(AuthorizationCompletion completion) {
    // The log is always there to take a notice.
    status_.store(AuthorizationStatus::Authorized);
    if (completion)
        completion(true, QString());
}

void LoggingNotificationCenter::setCategories(const QList<Category>&) {}

// The completion reports success on the caller's thread in both cases; for a triggered request
// that means scheduled, not yet logged.
void LoggingNotificationCenter::add(const Request& request, AddCompletion completion) {
    if (request.trigger)
        pending_.add(request);
    else
        deliver(request);
    if (completion)
        completion(QString());
}

void LoggingNotificationCenter::removePendingRequests(const QStringList& identifiers) {
    pending_.remove(identifiers);
}

void LoggingNotificationCenter::removeDeliveredNotifications(const QStringList&) {}

QList<Request> LoggingNotificationCenter::pendingRequests() const {
    return pending_.list();
}

void LoggingNotificationCenter::deliver(const Request& request) const {
    // The multi-argument arg() fills all places in one pass, so a "%1" inside a title is logged as
    // it stands.
    log_.info(
        QStringLiteral("Notice %1 [%2]: %3 — %4")
            .arg(request.identifier, request.content.categoryIdentifier, request.content.title, request.content.body));
}

} // namespace platform::notifications
