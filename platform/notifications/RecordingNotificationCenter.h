#pragma once

#include "platform/notifications/NotificationCenter.h"

#include <mutex>

namespace platform::notifications {

// An in-process centre for tests: it shows nothing and records every call. Completions run at
// once on the caller's thread unless held, so a test can answer them later.
class RecordingNotificationCenter final : public NotificationCenter {
public:
    AuthorizationStatus authorizationStatus() const override;
    void requestAuthorization(AuthorizationCompletion completion) override;
    void setCategories(const QList<Category>& categories) override;
    void add(const Request& request, AddCompletion completion) override;
    void removePendingRequests(const QStringList& identifiers) override;
    void removeDeliveredNotifications(const QStringList& identifiers) override;
    QList<Request> pendingRequests() const override;

    // What the next authorisation request answers.
    void answerAuthorization(bool granted, const QString& error = QString());
    // Refuses every later add with `error` (empty: accept again).
    void refuseAdds(const QString& error);
    // Holds the completions of later adds until `completeHeldAdds`.
    void holdAddCompletions(bool hold);
    void completeHeldAdds();
    // The user answers the notice `requestIdentifier` with `actionIdentifier`: the handler receives
    // the response with the notice's user info (the delivered notice's, when there is one).
    void respond(const QString& requestIdentifier, const QString& actionIdentifier);

    int authorizationRequests() const;
    QList<Category> categories() const;
    // Requests shown at once, in order; removing delivered notices takes them out.
    QList<Request> delivered() const;
    QStringList removedPendingIdentifiers() const;
    QStringList removedDeliveredIdentifiers() const;

private:
    mutable std::mutex mutex_;
    AuthorizationStatus status_ = AuthorizationStatus::NotDetermined;
    bool grant_ = true;
    QString authorizationError_;
    QString addError_;
    bool holdCompletions_ = false;
    QList<std::pair<AddCompletion, QString>> held_;
    int authorizationRequests_ = 0;
    QList<Category> categories_;
    QList<Request> pending_;
    QList<Request> delivered_;
    QStringList removedPending_;
    QStringList removedDelivered_;
};

} // namespace platform::notifications
