#pragma once

#include "platform/clock/Scheduler.h"
#include "platform/identity/PeerProcess.h"
#include "platform/ipc/Error.h"
#include "platform/ipc/Interface.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

// One end of the link between the application and the service. Both sides use the same type:
// each exports one interface (answered by a handler) and calls the other's through the remote
// interface. Calls with a reply are matched by id and answered exactly once, or never when the
// connection ends first (the caller's error handler then says why); one-way calls have no answer.
//
// Threads: the socket lives on one shared I/O thread, which reads, decodes and checks every frame;
// each connection's incoming messages and replies are then handled in order on the connection's
// serial queue (see ConnectionOptions::queue), by default the I/O thread itself for a client. On the service side
// nothing but the I/O thread works for a client until it is accepted. Every method may be called from any thread.
//
// Lifetime on the client side: the connection is made lazily, on the first message after
// resume(). When the service process goes away the connection is interrupted (outstanding calls
// fail with ConnectionInterrupted, the interruption handler runs) and the next message connects
// again. When there is no service to connect to, the peer fails its requirement, or invalidate()
// is called, the connection is invalidated for good: outstanding calls fail with
// ConnectionInvalid, the invalidation handler runs once, and later sends are dropped silently.
// On the service side a connection ends (invalidated) when its client goes away.
//
// What a remote gets wrong is answered, not ignored: a call of a method that is not exported, or
// whose values fail to decode, reaches the caller's error handler (UnknownSelector, DecodeFailed)
// and is logged on the receiving side; such a one-way call is only logged. A message is never
// delivered to the receiving code unless it matches the declaration. A malformed or oversized
// frame closes that one connection with a log line.
namespace platform::ipc {

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// The answer to one incoming call. Copyable; every copy answers the same call. The first send()
// answers and later ones are ignored, from any thread. When the last copy is destroyed without an
// answer, the caller's error handler gets ReplyDropped, so no caller waits for an answer that
// will never come.
class Reply {
public:
    Reply() = default;
    // Answers with `values`, which must match the method's declared reply.
    void send(Values values = {}) const;
    bool isValid() const { return state_ != nullptr; }
    bool wasSent() const;

    struct State;
    explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// One incoming message, already checked against the exported interface.
struct IncomingCall {
    QString selector;
    Values arguments;
    // Valid only when the method has a reply.
    Reply reply;
};

using CallHandler = std::function<void(const IncomingCall&)>;
using ReplyHandler = std::function<void(const Values&)>;
using ErrorHandler = std::function<void(const Error&)>;

struct ConnectionOptions {
    ConnectionOptions() = default;
    ConnectionOptions(Scheduler* scheduler, QString socketDir, std::shared_ptr<SerialQueue> queue = nullptr)
        : scheduler(scheduler), socketDir(std::move(socketDir)), queue(std::move(queue)) {}

    // The scheduler whose serial queues run the connection's messages; the shared one when null.
    Scheduler* scheduler = nullptr;
    // The folder that holds the service's socket; the service's runtime folder when empty.
    QString socketDir;
    // The queue that runs the connection's handlers (incoming calls, replies, interruption and
    // invalidation). When null, a client connection runs them on the I/O thread (a queue of its
    // own under a scheduler given above), and a listener makes one queue that all the clients it
    // accepted share. Handlers on the I/O thread (ioThreadQueue()) must never block: they decide
    // and hand on, which then costs no thread hand-off of its own.
    std::shared_ptr<SerialQueue> queue;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // A client connection to the named service. Nothing happens until resume() and a first
    // message.
    static ConnectionPtr toService(const QString& serviceName, ConnectionOptions options = {});
    // Whether the named service takes connections now, whoever started it: one connection made and
    // closed at once, with nothing sent. A socket left behind by a service that ended refuses it.
    static bool serviceListens(const QString& serviceName, const QString& socketDir = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Configuration, before resume().
    // `handler` answers the calls of `interface`. The hello announces `implementedOptionalMethods`
    // as the optional methods this side responds to (all of the interface's when not given).
    void setExportedInterface(InterfaceSpec interface, CallHandler handler,
                              std::optional<QStringList> implementedOptionalMethods = std::nullopt);
    void setRemoteInterface(InterfaceSpec interface);
    // The remote process must satisfy `requirement` before any message is sent to it or taken from
    // it; a peer that fails is refused and the connection invalidated.
    void setPeerRequirement(identity::PeerRequirement requirement);
    // Run on the connection's queue. The invalidation handler runs once when the connection ends;
    // set on a connection that has already ended, it runs at once (on the queue).
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);

    // Starts delivering messages. Messages sent before are held until then.
    void resume();
    // Ends the connection for good. Idempotent.
    void invalidate();

    // A one-way call of a method of the remote interface that has no reply.
    void send(const QString& selector, Values arguments = {});
    // A call of a method that has a reply: `onReply` gets the decoded reply exactly once, or
    // `onError` (when given) says why it never will. Both run on the connection's queue.
    void call(const QString& selector, Values arguments, ReplyHandler onReply, ErrorHandler onError = {});

    // Whether the remote responds to `selector`: its required methods always, its optional
    // methods only when it announced them. False before the remote has said hello.
    bool remoteResponds(const QString& selector) const;

    bool isValid() const;
    bool isServerSide() const;
    const QString& serviceName() const;
    // The pinned peer process of the current socket; null before the connection is made.
    std::shared_ptr<identity::PeerProcess> peerProcess() const;
    // The peer's process id (0 before the connection is made).
    pid_t processIdentifier() const;

    // The connection whose message the calling thread is handling (an incoming call or a reply),
    // null elsewhere.
    static ConnectionPtr current();

    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::ipc
