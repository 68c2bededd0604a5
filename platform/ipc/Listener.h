#pragma once

#include "platform/identity/CallerRule.h"
#include "platform/identity/PeerProcess.h"
#include "platform/ipc/Connection.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace platform::ipc {

// The service side of a named service: a Unix-domain socket in the service's runtime folder. When
// the process runs as root the folder is root-owned and writable by root alone, so nobody else can
// put a socket of their own in its place. Clients of any user may connect; who is served is
// decided in three steps, each cheaper than the next:
//
//   1. at connect, on the I/O thread: the caller's account (the caller rule), and how many clients
//      of that account and in all are waiting; a refused client is closed at once. When the waiting
//      are too many, a client that has kept silent past a short grace gives its place to the
//      newcomer (the oldest first), so that nobody, of the same account or another, can keep the
//      genuine application out by holding silent connections; a client that said hello is never
//      put out for a silent one;
//   2. after its hello: the peer check (the signed code), when set. A client whose code holds a
//      verdict from before is decided from it on a queue of its own, so the application does not
//      wait behind the costly checks of code met for the first time, which run on another;
//   3. on the listener's queue: the accept handler.
//
// Until accepted, a client costs a socket, a process handle and a few KiB, for a bounded time, and
// no thread. Refusals are logged once per account and reason, with a count per minute.
class Listener {
public:
    // Decides on a new connection, on the listener's queue. Its peer process is already pinned
    // (Connection::peerProcess()). To accept, configure the connection (interfaces, handlers) and
    // return true: the listener then resumes it. Returning false refuses it: the socket is closed
    // without a word to the peer.
    using AcceptHandler = std::function<bool(const ConnectionPtr&)>;

    // What clients not yet accepted may take.
    struct Limits {
        int waitingPerUser = 16;
        int waitingInAll = 64;
        // From connect to accepted (the hello and every check included).
        Duration acceptWithin = seconds(10);
        // How long a client may keep silent before a newcomer may take its place, when the waiting
        // are too many. The application says hello as it connects.
        Duration silentFor = milliseconds(500);
    };

    explicit Listener(QString serviceName, ConnectionOptions options = {});
    // Stops listening. Connections already accepted live on.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void setAcceptHandler(AcceptHandler handler);
    // Who may connect at all (step 1); the rule for this process's own account by default.
    void setCallerRule(identity::CallerRule rule);
    // Decides on the code a client runs (step 2), on a queue of its own so that a client whose
    // files are slow to check never holds up the decisions on others. True lets the client on to
    // the accept handler; false refuses it.
    using PeerCheckHandler = std::function<bool(const ConnectionPtr&)>;
    // `known` decides first, on a queue of its own, from what is known of the client's code without
    // reading it: true or false, or none to leave the client to `handler`.
    using KnownPeerCheckHandler = std::function<std::optional<bool>(const ConnectionPtr&)>;
    void setPeerCheck(PeerCheckHandler handler, KnownPeerCheckHandler known = {});
    void setLimits(Limits limits);
    // Starts listening. False (with the reason) when the socket cannot be made, for example while
    // another process serves the same name.
    bool resume(QString* error = nullptr);
    void invalidate();

    const QString& serviceName() const;
    QString socketPath() const;
    // The socket path of `serviceName` in `socketDir` (the service's runtime folder when empty).
    static QString socketPath(const QString& serviceName, const QString& socketDir = {});

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace platform::ipc
