#pragma once

#include <QString>

#include <functional>

// Where the service relays a notice so that the connected application posts it as the logged-in
// user. The service fills it from the client connection that most recently connected. Links, named
// for what the notices need, rather than an interface: the connection's side lives above the notices.
struct NoticeRelayTarget {
    // Whether the client implements the optional callback that posts a notice.
    std::function<bool()> postsNotices;
    // One-way: nothing comes back. `interruptionLevel` is 1 for time-sensitive, 0 for passive.
    std::function<void(const QString& id, const QString& title, const QString& body, const QString& categoryIdentifier,
                       int interruptionLevel)>
        postNotice;
};
