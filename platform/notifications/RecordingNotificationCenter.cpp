/*
 * Answers notification calls from canned settings and keeps what callers asked for, so a test can
 * read it back. A request with a trigger goes to the pending list and one without goes to the
 * delivered list; nothing here moves a request from one to the other. Every method takes the same
 * mutex, and completions and responses are called only after it is released, so they may call back
 * into this object.
 */
#include "platform/notifications/RecordingNotificationCenter.h"

namespace platform::notifications {

AuthorizationStatus RecordingNotificationCenter::authorizationStatus() const {
    std::lock_guard guard(mutex_);
    return status_;
}

void RecordingNotificationCenter::requestAuthorization(AuthorizationCompletion completion) {
    bool granted = false;
    QString error;
    {
        std::lock_guard guard(mutex_);
        ++authorizationRequests_;
        granted = grant_;
        error = authorizationError_;
        // The status follows the answer given here, so it stays NotDetermined after
        // answerAuthorization until a request is made.
        status_ = granted ? AuthorizationStatus::Authorized : AuthorizationStatus::Denied;
    }
    if (completion)
        completion(granted, error);
}

void RecordingNotificationCenter::setCategories(const QList<Category>& categories) {
    std::lock_guard guard(mutex_);
    categories_ = categories;
}

void RecordingNotificationCenter::add(const Request& request, AddCompletion completion) {
    QString error;
    {
        std::lock_guard guard(mutex_);
        error = addError_;
        // A refused add changes neither list, yet its completion still gets the error, at once or
        // when held.
        if (error.isEmpty()) {
            if (request.trigger) {
                // Adding a pending identifier again replaces the earlier request and moves it to
                // the end: a, b, a leaves b, a. Delivered requests keep their duplicates.
                pending_.removeIf([&](const Request& r) { return r.identifier == request.identifier; });
                pending_.append(request);
            } else {
                delivered_.append(request);
            }
        }
        if (holdCompletions_) {
            // The error is stored with the completion, so a later refuseAdds does not change the
            // outcome of an add already made.
            held_.append({std::move(completion), error});
            return;
        }
    }
    if (completion)
        completion(error);
}

void RecordingNotificationCenter::removePendingRequests(const QStringList& identifiers) {
    std::lock_guard guard(mutex_);
    // Records what was asked for, including identifiers that match nothing and repeats.
    removedPending_ += identifiers;
    pending_.removeIf([&](const Request& r) { return identifiers.contains(r.identifier); });
}

void RecordingNotificationCenter::removeDeliveredNotifications(const QStringList& identifiers) {
    std::lock_guard guard(mutex_);
    removedDelivered_ += identifiers;
    delivered_.removeIf([&](const Request& r) { return identifiers.contains(r.identifier); });
}

QList<Request> RecordingNotificationCenter::pendingRequests() const {
    std::lock_guard guard(mutex_);
    return pending_;
}

void RecordingNotificationCenter::answerAuthorization(bool granted, const QString& error) {
    std::lock_guard guard(mutex_);
    grant_ = granted;
    authorizationError_ = error;
}

void RecordingNotificationCenter::refuseAdds(const QString& error) {
    std::lock_guard guard(mutex_);
    addError_ = error;
}

void RecordingNotificationCenter::holdAddCompletions(bool hold) {
    std::lock_guard guard(mutex_);
    // Switching holding off does not run the completions already held; completeHeldAdds does that.
    holdCompletions_ = hold;
}

void RecordingNotificationCenter::completeHeldAdds() {
    QList<std::pair<AddCompletion, QString>> held;
    {
        std::lock_guard guard(mutex_);
        // Taking the whole list first means that an add made by a completion while holding is
        // still on waits for the next call.
        held.swap(held_);
    }
    for (auto& [completion, error] : held) {
        if (completion)
            completion(error);
    }
}

int RecordingNotificationCenter::authorizationRequests() const {
    std::lock_guard guard(mutex_);
    return authorizationRequests_;
}

QList<Category> RecordingNotificationCenter::categories() const {
    std::lock_guard guard(mutex_);
    return categories_;
}

QList<Request> RecordingNotificationCenter::delivered() const {
    std::lock_guard guard(mutex_);
    return delivered_;
}

QStringList RecordingNotificationCenter::removedPendingIdentifiers() const {
    std::lock_guard guard(mutex_);
    return removedPending_;
}

QStringList RecordingNotificationCenter::removedDeliveredIdentifiers() const {
    std::lock_guard guard(mutex_);
    return removedDelivered_;
}

void RecordingNotificationCenter::respond(const QString& requestIdentifier, const QString& actionIdentifier) {
    Response response{requestIdentifier, actionIdentifier, {}};
    {
        std::lock_guard lock(mutex_);
        // With several delivered notices of the same identifier, the last one's user info wins.
        // Without a match the response still goes out, with empty user info.
        for (const Request& request : delivered_) {
            if (request.identifier == requestIdentifier)
                response.userInfo = request.content.userInfo;
        }
    }
    deliverResponse(response);
}

} // namespace platform::notifications
