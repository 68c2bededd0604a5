#pragma once

// The inside of a connection, shared by Connection and Listener.

#include "platform/ipc/Connection.h"
#include "platform/ipc/IoLoop.h"
#include "platform/ipc/Wire.h"

#include <QSet>

#include <atomic>
#include <map>
#include <mutex>

namespace platform {
class Logger;
}

namespace platform::ipc {

const Logger& ipcLogger();
QString socketPathFor(const QString& serviceName, const QString& socketDir);

struct Reply::State {
    std::weak_ptr<Connection> connection;
    std::uint64_t id = 0;
    std::atomic<bool> sent{false};
    ~State();
};

struct PendingCall {
    QString selector;
    QList<ValueSpec> replySpec;
    ReplyHandler onReply;
    ErrorHandler onError;
};

struct Connection::Impl {
    enum class State {
        Idle,       // no socket (a client before its first message, or after an interruption)
        Connecting, // a client making its socket
        Open,       // a socket is attached
        Invalid,    // ended for good
    };

    // What a client that the service has not accepted yet can make it hold: this many bytes read
    // from its socket (its hello and its first calls). The rest waits in the kernel until the
    // client is accepted, or goes with it.
    static constexpr qsizetype kMaxBytesBeforeAcceptance = 8 * 1024;

    Impl(QString serviceName, bool serverSide, ConnectionOptions options);
    ~Impl();

    // A connection to a client, which has no queue of its own until it is accepted.
    static ConnectionPtr makeServerSide(const QString& serviceName, const ConnectionOptions& options);
    // The queue of an accepted client connection: its handlers run there from now on.
    void adoptQueue(std::shared_ptr<SerialQueue> accepted);
    std::shared_ptr<SerialQueue> currentQueue() const;

    // Queues (or, when `mayConnect` and there is no socket yet, holds and connects) one frame.
    bool writeFrame(const QByteArray& frame, bool mayConnect = true);
    void sendError(std::uint64_t id, ErrorCode code, const QString& text);
    void startConnectingLocked();
    // Where a client makes its socket and checks the service (with the mutex held).
    std::shared_ptr<SerialQueue> connectingQueue() const;
    QByteArray helloFrameLocked() const;
    void connectNow();
    // Service side: a client not accepted by `acceptBy` is closed.
    void attachSocket(int fd, std::shared_ptr<identity::PeerProcess> process,
                      std::chrono::steady_clock::time_point acceptBy = std::chrono::steady_clock::time_point::max());
    // On the I/O thread: decodes one frame and hands it to the connection's queue.
    void handlePayload(std::uint64_t socketGeneration, const QByteArray& payload);
    bool isCurrentSocket(std::uint64_t socketGeneration) const;
    void handleHello(const wire::Message& message);
    void deliverCall(const wire::Message& message);
    void handleAnswer(const wire::Message& message);
    void handleClose(std::uint64_t socketGeneration, Channel::CloseReason reason);
    void protocolViolation(const QString& what);
    // Ends the connection for good; logs `reason` unless it is empty (a local invalidate()).
    void invalidateWith(const QString& reason);
    pid_t peerPid() const;

    const QString serviceName;
    const bool serverSide;
    const ConnectionOptions options;
    Scheduler* const scheduler;
    std::weak_ptr<Connection> self;

    mutable std::mutex mutex;           // guards everything below
    std::shared_ptr<SerialQueue> queue; // null on the service side until accepted
    InterfaceSpec exported;
    CallHandler handler;
    QStringList announcedOptional;
    InterfaceSpec remote;
    bool hasRemote = false;
    std::optional<identity::PeerRequirement> requirement;
    std::function<void()> interruptionHandler;
    std::function<void()> invalidationHandler;
    // Service side: run once when the client's hello arrives (on the I/O thread), and once when
    // the connection stops waiting for acceptance (accepted, refused or gone).
    std::function<void()> helloHandler;
    std::function<void()> doneWaitingHandler;

    State state = State::Idle;
    bool resumed = false;
    std::uint64_t generation = 0; // which socket is current; events of an older one are ignored
    std::shared_ptr<Channel> channel;
    std::shared_ptr<identity::PeerProcess> peer;
    bool remoteHello = false;
    QSet<QString> remoteOptional;
    QList<QByteArray> outbox;   // frames sent before the socket exists (client) or before the hello (service)
    QList<wire::Message> inbox; // service: calls received before the connection was accepted
    std::map<std::uint64_t, PendingCall> pending;
    std::uint64_t nextId = 1;
};

} // namespace platform::ipc
