#pragma once

#include "platform/log/Logger.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/notifications/PendingRequests.h"

#include <atomic>

namespace platform::notifications {

// The centre of a process that has no desktop to show notices on (a root service with no user
// session, CI): every notice is written to the log when it is due, so none vanishes unseen.
class LoggingNotificationCenter final : public NotificationCenter {
public:
    explicit LoggingNotificationCenter(Scheduler& scheduler = Scheduler::shared(),
                                       QTimeZone timeZone = QTimeZone::systemTimeZone());

    AuthorizationStatus authorizationStatus() const override;
    void requestAuthorization(AuthorizationCompletion completion) override;
    void setCategories(const QList<Category>& categories) override;
    void add(const Request& request, AddCompletion completion) override;
    void removePendingRequests(const QStringList& identifiers) override;
    void removeDeliveredNotifications(const QStringList& identifiers) override;
    QList<Request> pendingRequests() const override;

private:
    void deliver(const Request& request) const;

    Logger log_{QStringLiteral("Notifications")};
    std::atomic<AuthorizationStatus> status_{AuthorizationStatus::NotDetermined};
    PendingRequests pending_;
};

} // namespace platform::notifications
