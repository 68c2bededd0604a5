#pragma once

#include "platform/ipc/Connection.h"

#include <QString>

#include <functional>
#include <memory>

namespace platform::ipc {

// The service side of a named service: a Unix-domain socket in the service's runtime folder. When
// the process runs as root the folder is root-owned and writable by root alone, so nobody else can
// put a socket of their own in its place; clients of any user may connect, and the accept handler
// decides who is served.
class Listener {
public:
    // Decides on a new connection, on the listener's queue. Its peer process is already pinned
    // (Connection::peerProcess()). To accept, configure the connection (interfaces, handlers) and
    // return true: the listener then resumes it. Returning false refuses it: the socket is closed
    // without a word to the peer.
    using AcceptHandler = std::function<bool(const ConnectionPtr&)>;

    explicit Listener(QString serviceName, ConnectionOptions options = {});
    // Stops listening. Connections already accepted live on.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void setAcceptHandler(AcceptHandler handler);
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
