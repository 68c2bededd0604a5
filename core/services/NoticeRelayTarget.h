#pragma once

#include <QString>

// Where the service relays a notice so that the connected application posts it as the logged-in
// user. The service fills it from the client connection that most recently connected.
class NoticeRelayTarget {
public:
    virtual ~NoticeRelayTarget() = default;

    // Whether the client implements the optional callback that posts a notice.
    virtual bool respondsToSendLocalNotification() const = 0;
    // One-way: nothing comes back. `interruptionLevel` is 1 for time-sensitive, 0 for passive.
    virtual void sendLocalNotification(const QString& id, const QString& title, const QString& body,
                                       const QString& categoryIdentifier, int interruptionLevel) = 0;
};
