/*
 * Carries typed calls and their answers between a client and a service over a Unix socket, with
 * one state machine for both ends. An outgoing message is encoded, held to the frame limit, then
 * written to the open channel or queued until there is one. An incoming payload is decoded, a
 * hello is handled at once, and calls and answers move to the connection's queue. A mutex guards
 * the state, the queued frames and the pending calls, and a generation number tells the present
 * socket from earlier ones. Interfaces and the peer requirement belong before resume(), since the
 * hello and the peer check read them.
 */
#include "platform/ipc/Connection.h"

#include "platform/ipc/ConnectionImpl.h"
#include "platform/ipc/IoLoop.h"
#include "platform/ipc/Wire.h"
#include "platform/log/Logger.h"
#include "platform/paths/Paths.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace platform::ipc {
namespace {

// Weak, so being current does not keep a connection alive; Connection::current() turns it into a
// strong pointer or null. One per thread, because handlers of different connections can run at the
// same time on different queues.
thread_local std::weak_ptr<Connection> tCurrentConnection;

// Sets the current connection for the handler that runs in this scope.
class CurrentConnectionScope {
public:
    // The previous value is kept because scopes can nest: a handler that runs inside another one's
    // scope must leave the outer connection current when it returns.
    explicit CurrentConnectionScope(const ConnectionPtr& connection) : previous_(tCurrentConnection) {
        tCurrentConnection = connection;
    }
    ~CurrentConnectionScope() { tCurrentConnection = previous_; }
    CurrentConnectionScope(const CurrentConnectionScope&) = delete;
    CurrentConnectionScope& operator=(const CurrentConnectionScope&) = delete;

private:
    std::weak_ptr<Connection> previous_;
};

QByteArray frameFor(const wire::Message& message) {
    return wire::encodeMessageFrame(message);
}

// A frame the peer would refuse (and close the connection over) is not sent at all.
bool fitsTheLimit(const QByteArray& frame, const QString& what) {
    // The limit applies to the payload, so the header's bytes are taken off first: a frame of
    // exactly kFrameHeaderSize + kMaxFrameSize bytes still passes, one byte more does not.
    if (frame.size() - wire::kFrameHeaderSize <= static_cast<qsizetype>(wire::kMaxFrameSize))
        return true;
    ipcLogger().fault(QStringLiteral("not sent: %1 takes %2 bytes, above the limit of %3")
                          .arg(what)
                          .arg(frame.size())
                          .arg(wire::kMaxFrameSize));
    return false;
}

// Gives each client queue made on a scheduler of its own a distinct name, even when several
// connections go to the same service.
std::atomic<std::uint64_t> gConnectionCounter{0};

} // namespace

const Logger& ipcLogger() {
    // Never destroyed: the I/O thread may still log while the process exits.
    static const Logger* const logger = new Logger(QStringLiteral("IPC"));
    return *logger;
}

// ---- Reply ----

Reply::State::~State() {
    // Runs when the last copy of the Reply is gone, so a handler may keep a copy and answer later.
    // If the connection has ended by then, there is nobody to tell and nothing is written.
    if (sent.load())
        return;
    // Nobody will ever answer: tell the caller now instead of leaving it to its time-out.
    if (const ConnectionPtr connection = this->connection.lock())
        connection->impl().sendError(id, ErrorCode::ReplyDropped, QString());
}

void Reply::send(Values values) const {
    // The exchange lets just the first send through, even when two threads race, and also keeps
    // the destructor of the state quiet. The Reply of a one-way call has no state, so sending on
    // it does nothing.
    if (!state_ || state_->sent.exchange(true))
        return;
    if (const ConnectionPtr connection = state_->connection.lock()) {
        wire::Message message;
        message.kind = wire::MessageKind::Reply;
        message.id = state_->id;
        message.values = values.raw();
        const QByteArray frame = frameFor(message);
        // The flag is already set here, so the destructor will not report this reply as dropped.
        // The error sent in its place is what ends the caller's wait.
        if (!fitsTheLimit(frame, QStringLiteral("a reply")))
            connection->impl().sendError(state_->id, ErrorCode::DecodeFailed, QStringLiteral("reply too large"));
        else
            connection->impl().writeFrame(frame, false);
    }
}

bool Reply::wasSent() const {
    // True from the moment send() is entered with a state, even if the reply was too large or the
    // connection had already gone; it does not say that the peer got anything.
    return state_ && state_->sent.load();
}

// ---- Impl ----

Connection::Impl::Impl(QString name, bool server, ConnectionOptions opts)
    : serviceName(std::move(name)), serverSide(server), options(std::move(opts)),
      scheduler(options.scheduler ? options.scheduler : &Scheduler::shared()) {
    // A service-side connection gets its queue only when it is accepted, so a client that the
    // service has not accepted costs no thread. A client connection runs its handlers where it is
    // told to; by default on the I/O thread, which has just read the message: an answer reaches
    // its handler without another thread waking for it. Under a scheduler of its own (tests that
    // drive time), on a queue of that scheduler.
    if (serverSide)
        return;
    // A queue given by the caller wins over a scheduler given by the caller, and the I/O thread's
    // queue is used when there is neither.
    if (options.queue)
        queue = options.queue;
    else if (options.scheduler)
        queue = scheduler->makeSerialQueue(
            QStringLiteral("app.brenmoralix.ipc.%1.%2").arg(serviceName).arg(gConnectionCounter.fetch_add(1)));
    else
        queue = ioThreadQueue();
}

// A connection with a queue of its own can block there while it connects. Those that run on the
// I/O thread share one serial queue for it, so their connection attempts run one after another and
// a slow one delays the next.
std::shared_ptr<SerialQueue> Connection::Impl::connectingQueue() const {
    // Connecting checks the service's program, which reads its files: never on the I/O thread.
    if (queue != ioThreadQueue())
        return queue;
    // Never destroyed, like the I/O thread's queue it stands beside.
    static const auto* const shared = new std::shared_ptr<SerialQueue>(
        Scheduler::shared().makeSerialQueue(QStringLiteral("app.brenmoralix.ipc.connect")));
    return *shared;
}

// The first queue stays: a second call changes nothing, so handlers never move from one queue to
// another while the connection lives.
void Connection::Impl::adoptQueue(std::shared_ptr<SerialQueue> accepted) {
    std::lock_guard lock(mutex);
    if (!queue)
        queue = std::move(accepted);
}

// Returns a copy of the pointer, so the queue stays valid after the lock is released. Null means a
// service-side connection that has not been accepted yet.
std::shared_ptr<SerialQueue> Connection::Impl::currentQueue() const {
    std::lock_guard lock(mutex);
    return queue;
}

// Callbacks carry the generation of the socket they were made for. If a client lost socket 1 and
// now uses socket 2, a late frame from socket 1 compares 1 with 2 and is dropped, so it cannot be
// taken for an answer on the new socket.
bool Connection::Impl::isCurrentSocket(std::uint64_t socketGeneration) const {
    std::lock_guard lock(mutex);
    return socketGeneration == generation && state != State::Invalid;
}

namespace {
// Runs `task` on `queue`, or right here when there is none (a client not yet accepted, whose
// handlers are not set).
void runOn(const std::shared_ptr<SerialQueue>& queue, Task task) {
    // With a queue the task usually runs after this returns; without one it has already run on the
    // caller's thread by then.
    if (queue)
        queue->async(std::move(task));
    else
        task();
}
} // namespace

Connection::Impl::~Impl() {
    // Both are moved out under the lock so that the channel is closed and the error handlers are
    // started without holding it.
    std::shared_ptr<Channel> openChannel;
    std::map<std::uint64_t, PendingCall> orphans;
    {
        std::lock_guard lock(mutex);
        openChannel = std::move(channel);
        orphans = std::move(pending);
    }
    // What was already sent still reaches the peer; the socket closes behind it.
    if (openChannel)
        openChannel->close(true);
    // Each task owns its error handler and nothing of this object, because it may run after the
    // destructor has finished.
    for (auto& [id, call] : orphans)
        if (call.onError)
            runOn(queue, [onError = std::move(call.onError)] {
                onError(Error{ErrorCode::ConnectionInvalid, QStringLiteral("The connection was released.")});
            });
    // A serial queue must not be destroyed by its own thread (the I/O thread's lives on).
    if (queue && queue != ioThreadQueue() && queue->isCurrent())
        std::thread([q = std::move(queue)]() mutable { q.reset(); }).detach();
}

// True means the frame was written to the channel or queued for later; false means it was dropped
// and will not be sent. With mayConnect set, a client that is idle or still connecting queues the
// frame, and an idle one starts connecting.
bool Connection::Impl::writeFrame(const QByteArray& frame, bool mayConnect) {
    std::shared_ptr<Channel> target;
    {
        std::lock_guard lock(mutex);
        if (state == State::Invalid)
            return false;
        if (serverSide && state == State::Open && !resumed) {
            // Nothing overtakes the service's hello, which goes out when the connection is resumed.
            outbox.append(frame);
            return true;
        }
        if (state != State::Open || !channel) {
            if (!mayConnect)
                return false; // an answer belongs to the socket its call came on
            outbox.append(frame);
            // Does nothing before resume(). The frame then simply waits in the outbox, and
            // resume() starts the connection because it finds the outbox filled.
            startConnectingLocked();
            return true;
        }
        // The shared pointer is copied under the lock and written to outside it, so the channel
        // survives this call even if the connection is invalidated meanwhile.
        target = channel;
    }
    return target->write(frame);
}

// Goes out as an answer, without the right to connect: on a client whose socket has closed, the
// error is dropped, since a new socket would know nothing of this id.
void Connection::Impl::sendError(std::uint64_t id, ErrorCode code, const QString& text) {
    wire::Message message;
    message.kind = wire::MessageKind::Error;
    message.id = id;
    message.errorCode = static_cast<std::int64_t>(code);
    message.errorMessage = text;
    writeFrame(frameFor(message), false);
}

// The caller holds the mutex. Moving from Idle to Connecting here, before the task is queued,
// keeps a second message from starting a second attempt. The task holds the connection weakly, so
// one that is released before its turn never connects.
void Connection::Impl::startConnectingLocked() {
    if (serverSide || !resumed || state != State::Idle)
        return;
    state = State::Connecting;
    connectingQueue()->async([weak = self] {
        if (const ConnectionPtr connection = weak.lock())
            connection->impl().connectNow();
    });
}

// The caller holds the mutex, as the exported interface and the optional methods are read here. An
// interface without a name gives an empty one, which the peer's name check lets pass.
QByteArray Connection::Impl::helloFrameLocked() const {
    wire::Message hello;
    hello.kind = wire::MessageKind::Hello;
    hello.name = exported.name();
    hello.optionalMethods = announcedOptional;
    return frameFor(hello);
}

// Runs on the connecting queue without the mutex, because it can block. A step that fails
// invalidates the connection for good instead of trying again, and this holds for a reconnection
// after an interruption too.
void Connection::Impl::connectNow() {
    const QString path = socketPathFor(serviceName, options.socketDir);
    const QByteArray encodedPath = path.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused as well, to leave room for the closing zero byte that the zeroed address
    // provides. On Linux, where sun_path has 108 bytes, a path of 107 bytes fits and one of 108
    // does not.
    if (static_cast<std::size_t>(encodedPath.size()) >= sizeof address.sun_path) {
        invalidateWith(QStringLiteral("socket path too long: %1").arg(path));
        return;
    }
    std::memcpy(address.sun_path, encodedPath.constData(), static_cast<std::size_t>(encodedPath.size()));
    // Opened in blocking mode, so that connect() below finishes or fails before it returns. The
    // descriptor becomes non-blocking only after that, before the channel gets it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        invalidateWith(QStringLiteral("cannot create a socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    int result;
    // A signal that interrupts connect() says nothing about the service, so the attempt is
    // repeated.
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        // Saved first, because close() may overwrite errno before the message is built.
        const int error = errno;
        ::close(fd);
        invalidateWith(
            QStringLiteral("no service \"%1\" (%2)").arg(serviceName, QString::fromLocal8Bit(std::strerror(error))));
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    QString failure;
    // Until attachSocket() takes the descriptor it belongs to this function, so each way out from
    // here on has to close it.
    std::shared_ptr<identity::PeerProcess> process = identity::PeerProcess::fromSocket(fd, &failure);
    if (!process) {
        ::close(fd);
        invalidateWith(QStringLiteral("cannot identify the service process: %1").arg(failure));
        return;
    }
    // Copied under the lock so that the check, which reads files, runs without it. Without a
    // requirement the service process is identified but not checked.
    std::optional<identity::PeerRequirement> required;
    {
        std::lock_guard lock(mutex);
        required = requirement;
    }
    if (required) {
        const identity::PeerCheck check = identity::checkService(*process, *required, path);
        if (!check.ok()) {
            ::close(fd);
            invalidateWith(QStringLiteral("service process %1 refused: %2").arg(process->pid()).arg(check.detail));
            return;
        }
    }
    attachSocket(fd, std::move(process));
}

// Binds a connected descriptor to this connection: a client calls it at the end of connecting, and
// the deadline acceptBy is handed on to the channel. The channel is opened first and published
// under the lock afterwards.
void Connection::Impl::attachSocket(int fd, std::shared_ptr<identity::PeerProcess> process,
                                    std::chrono::steady_clock::time_point acceptBy) {
    std::uint64_t socketGeneration;
    {
        std::lock_guard lock(mutex);
        // Raised before the channel opens, so a frame that is read before the state below turns to
        // Open already counts as coming from the current socket.
        socketGeneration = ++generation;
    }
    // A server connection keeps itself alive while its socket is open, as the service may not hold
    // on to it; a client connection lives as long as its owner holds it.
    std::function<ConnectionPtr()> hold;
    if (serverSide) {
        ConnectionPtr strong = self.lock();
        hold = [strong] { return strong; };
    } else {
        hold = [weak = self] { return weak.lock(); };
    }
    auto onFrame = [hold, socketGeneration](QByteArray payload) {
        if (const ConnectionPtr connection = hold())
            connection->impl().handlePayload(socketGeneration, payload);
    };
    // The close is handled on the connection's queue, where its handlers run, and the task holds
    // the connection so that it lives until then. A client that has already been released has
    // nobody to tell, so its close is ignored.
    auto onClose = [hold, socketGeneration](Channel::CloseReason reason) {
        if (const ConnectionPtr connection = hold())
            runOn(connection->impl().currentQueue(),
                  [connection, socketGeneration, reason] { connection->impl().handleClose(socketGeneration, reason); });
    };
    // Until the service accepts a client, the client can make it hold only a few bytes, for a
    // bounded time.
    std::shared_ptr<Channel> opened =
        Channel::open(fd, std::move(onFrame), std::move(onClose),
                      serverSide ? kMaxBytesBeforeAcceptance : Channel::unlimited, acceptBy);

    QList<QByteArray> queued;
    {
        std::lock_guard lock(mutex);
        // The connection may have been invalidated while the channel was being opened. That
        // invalidation had no channel to close, so the new one is closed here and never published.
        if (state == State::Invalid) {
            opened->close();
            return;
        }
        channel = opened;
        peer = std::move(process);
        state = State::Open;
        // All of this happens under the lock. Another thread's writeFrame() sees the Open state
        // only after these frames are written, so it cannot get in front of them. The service side
        // writes nothing yet; its hello waits for resume().
        if (!serverSide) {
            // Our hello goes first; what was sent while connecting follows in order.
            opened->write(helloFrameLocked());
            queued = std::move(outbox);
            outbox.clear();
            for (const QByteArray& frame : queued)
                opened->write(frame);
        }
    }
}

// Called for each payload the channel reads. The generation is tested here and once more on the
// queue, because the socket can be lost or replaced between the two.
void Connection::Impl::handlePayload(std::uint64_t socketGeneration, const QByteArray& payload) {
    if (!isCurrentSocket(socketGeneration))
        return;
    QString failure;
    std::optional<wire::Message> message = wire::decodeMessage(payload, &failure);
    if (!message) {
        protocolViolation(QStringLiteral("malformed message (%1)").arg(failure));
        return;
    }
    std::shared_ptr<SerialQueue> target;
    switch (message->kind) {
    case wire::MessageKind::Hello:
        handleHello(*message);
        return;
    case wire::MessageKind::Call: {
        // A unique_lock, because protocolViolation() takes the mutex itself and must be called
        // with it released.
        std::unique_lock lock(mutex);
        if (!remoteHello) {
            lock.unlock();
            protocolViolation(QStringLiteral("a call before the hello"));
            return;
        }
        if (serverSide && !resumed) {
            // A new client's calls wait until the service has accepted it; the channel's read
            // limit bounds how many.
            inbox.append(std::move(*message));
            return;
        }
        target = queue;
        break;
    }
    case wire::MessageKind::Reply:
    case wire::MessageKind::Error:
        target = currentQueue();
        if (!target)
            return; // a client not yet accepted has no calls of ours to answer
        break;
    }
    // The message is moved into the task, which holds the connection weakly: messages waiting in
    // the queue do not prolong its life, and those of a released connection are dropped.
    dispatch(target, [weak = self, socketGeneration, message = std::move(*message)] {
        const ConnectionPtr connection = weak.lock();
        if (!connection || !connection->impl().isCurrentSocket(socketGeneration))
            return;
        if (message.kind == wire::MessageKind::Call)
            connection->impl().deliverCall(message);
        else
            connection->impl().handleAnswer(message);
    });
}

// Accepts one hello per socket, of the same wire version and, when both sides know a name, of the
// expected interface. An empty name passes, as does any name when no remote interface is set.
// handleClose() clears remoteHello on an interruption, so the next socket may say hello again.
void Connection::Impl::handleHello(const wire::Message& message) {
    std::unique_lock lock(mutex);
    if (remoteHello) {
        lock.unlock();
        protocolViolation(QStringLiteral("a second hello"));
        return;
    }
    if (message.version != wire::kWireVersion) {
        lock.unlock();
        protocolViolation(QStringLiteral("wire version %1, expected %2").arg(message.version).arg(wire::kWireVersion));
        return;
    }
    if (hasRemote && !message.name.isEmpty() && message.name != remote.name()) {
        lock.unlock();
        protocolViolation(QStringLiteral("the peer exports \"%1\", expected \"%2\"").arg(message.name, remote.name()));
        return;
    }
    remoteHello = true;
    remoteOptional = QSet<QString>(message.optionalMethods.cbegin(), message.optionalMethods.cend());
    // Taken out and cleared, so it runs for the first hello and not again after a reconnection. It
    // runs after the unlock, so it may use the connection, and on the thread that read the
    // payload, not through the connection's queue.
    std::function<void()> onHello = std::move(helloHandler);
    helloHandler = nullptr;
    lock.unlock();
    if (onHello)
        onHello();
}

// Runs on the connection's queue, either from handlePayload() or from resume() for calls that were
// held back. A call that cannot be delivered is logged and dropped; its sender gets an error only
// if it waits for an answer.
void Connection::Impl::deliverCall(const wire::Message& message) {
    const ConnectionPtr connection = self.lock();
    if (!connection)
        return;
    CallHandler target;
    const MethodSpec* method = nullptr;
    {
        std::lock_guard lock(mutex);
        if (state == State::Invalid)
            return;
        // Copied, so that the handler called below stays whole even if it invalidates the
        // connection, which clears the stored one.
        target = handler;
        method = exported.find(message.name);
    }
    // Id 0 marks a one-way call, which has no answer to match.
    const bool wantsReply = message.id != 0;
    if (!method || !target) {
        ipcLogger().error(
            QStringLiteral("dropped call \"%1\" from pid %2: not exported").arg(message.name).arg(peerPid()));
        if (wantsReply)
            sendError(message.id, ErrorCode::UnknownSelector, message.name);
        return;
    }
    // Both sides must agree on whether there is an answer. Id 7 on a one-way method is answered
    // with DecodeFailed; id 0 on a method that needs a reply is only logged, as there is no id to
    // answer to.
    if (wantsReply != method->hasReply()) {
        ipcLogger().error(QStringLiteral("dropped call \"%1\" from pid %2: %3")
                              .arg(message.name)
                              .arg(peerPid())
                              .arg(wantsReply ? QStringLiteral("the method has no reply")
                                              : QStringLiteral("the method needs a reply")));
        if (wantsReply)
            sendError(message.id, ErrorCode::DecodeFailed, message.name);
        return;
    }
    QString failure;
    // Decoded against the argument types of the exported method, so the handler does not run on
    // values that fail to match them.
    std::optional<Values> arguments = Values::decode(message.values, method->arguments, &failure);
    if (!arguments) {
        ipcLogger().error(
            QStringLiteral("dropped call \"%1\" from pid %2: %3").arg(message.name).arg(peerPid()).arg(failure));
        if (wantsReply)
            sendError(message.id, ErrorCode::DecodeFailed, message.name);
        return;
    }
    IncomingCall call{message.name, std::move(*arguments), {}};
    if (wantsReply) {
        // The state refers to the connection weakly, so a handler that keeps the Reply for later
        // does not keep the connection open. If it lets go of the Reply without sending, the
        // caller gets ReplyDropped.
        auto state = std::make_shared<Reply::State>();
        state->connection = connection;
        state->id = message.id;
        call.reply = Reply(std::move(state));
    }
    CurrentConnectionScope scope(connection);
    target(call);
}

// Matches an answer to its call by id. Finding and erasing the entry under one lock is what makes
// the outcome happen once: a later answer, a close or an invalidation no longer finds it.
void Connection::Impl::handleAnswer(const wire::Message& message) {
    PendingCall call;
    {
        std::lock_guard lock(mutex);
        const auto it = pending.find(message.id);
        if (it == pending.end())
            return; // already answered, failed or timed out on our side: exactly once
        call = std::move(it->second);
        pending.erase(it);
    }
    const ConnectionPtr connection = self.lock();
    CurrentConnectionScope scope(connection);
    if (message.kind == wire::MessageKind::Error) {
        const auto code = static_cast<ErrorCode>(message.errorCode);
        // The number comes from the peer and may lie outside the enumeration. ConnectionInvalid
        // and UnknownSelector are its bounds here; a code beyond them is reported as DecodeFailed.
        // An error code added after UnknownSelector needs the upper bound moved with it.
        const bool known = message.errorCode >= static_cast<std::int64_t>(ErrorCode::ConnectionInvalid) &&
                           message.errorCode <= static_cast<std::int64_t>(ErrorCode::UnknownSelector);
        if (call.onError)
            call.onError(Error{known ? code : ErrorCode::DecodeFailed, message.errorMessage});
        return;
    }
    QString failure;
    // Uses the reply types stored with the call when it was made. Values that do not match them
    // reach the error handler, so the caller still hears exactly one outcome.
    std::optional<Values> values = Values::decode(message.values, call.replySpec, &failure);
    if (!values) {
        ipcLogger().error(QStringLiteral("reply of \"%1\" from pid %2 not delivered: %3")
                              .arg(call.selector)
                              .arg(peerPid())
                              .arg(failure));
        if (call.onError)
            call.onError(Error{ErrorCode::DecodeFailed, failure});
        return;
    }
    if (call.onReply)
        call.onReply(*values);
}

// Call it without the mutex: peerPid() and invalidateWith() both lock it.
void Connection::Impl::protocolViolation(const QString& what) {
    ipcLogger().error(
        QStringLiteral("closing connection to \"%1\" (pid %2): %3").arg(serviceName).arg(peerPid()).arg(what));
    invalidateWith(what);
}

// Sorts a closed socket into three outcomes: a broken rule or a missed deadline invalidates with
// an error in the log, the end of a client or a refusal by the service invalidates quietly, and
// the loss of a service that had said hello only interrupts. A close that belongs to an earlier
// socket is ignored.
void Connection::Impl::handleClose(std::uint64_t socketGeneration, Channel::CloseReason reason) {
    std::unique_lock lock(mutex);
    if (socketGeneration != generation || state == State::Invalid)
        return;
    if (reason == Channel::CloseReason::Oversized || reason == Channel::CloseReason::WriteOverflow ||
        reason == Channel::CloseReason::TimedOut) {
        lock.unlock();
        protocolViolation(reason == Channel::CloseReason::Oversized
                              ? QStringLiteral("a frame above %1 bytes").arg(wire::kMaxFrameSize)
                          : reason == Channel::CloseReason::TimedOut
                              ? QStringLiteral("not accepted in the time allowed")
                              : QStringLiteral("the peer stopped reading"));
        return;
    }
    if (serverSide || !remoteHello) {
        // A client that leaves ends its connection; a service that closes before it said hello has
        // refused us (or is not there at all).
        lock.unlock();
        invalidateWith(serverSide ? QStringLiteral("the client went away") : QStringLiteral("refused by the service"));
        return;
    }
    // The service went away after serving us: interrupted. The next message connects again.
    std::map<std::uint64_t, PendingCall> failed = std::move(pending);
    pending.clear();
    channel.reset();
    peer.reset();
    remoteHello = false;
    remoteOptional.clear();
    // Idle, not Invalid: the next writeFrame() that may connect starts a new attempt. The calls
    // taken out above are not sent again; they fail with ConnectionInterrupted and it is up to
    // their callers to repeat them.
    state = State::Idle;
    // Copied and not moved, unlike the invalidation handler, because a connection can be
    // interrupted many times.
    std::function<void()> onInterrupted = interruptionHandler;
    const bool reconnect = !outbox.isEmpty();
    if (reconnect)
        startConnectingLocked();
    lock.unlock();

    // Handlers run with the mutex released, so they may call through this connection again. The
    // failed calls come first, so the interruption handler runs when their callers have already
    // been told.
    const ConnectionPtr connection = self.lock();
    CurrentConnectionScope scope(connection);
    for (auto& [id, call] : failed)
        if (call.onError)
            call.onError(Error{ErrorCode::ConnectionInterrupted, {}});
    if (onInterrupted)
        onInterrupted();
}

// Ends the connection for good; nothing leads out of Invalid. The first call does the work and
// later ones return at once, so each handler runs at most once. Everything is moved out under the
// lock and used after it, because closing and the handlers must not run while it is held.
void Connection::Impl::invalidateWith(const QString& reason) {
    std::shared_ptr<Channel> openChannel;
    std::map<std::uint64_t, PendingCall> failed;
    std::function<void()> onInvalidated;
    std::function<void()> onDoneWaiting;
    {
        std::lock_guard lock(mutex);
        if (state == State::Invalid)
            return;
        state = State::Invalid;
        openChannel = std::move(channel);
        failed = std::move(pending);
        pending.clear();
        outbox.clear();
        inbox.clear();
        onInvalidated = std::move(invalidationHandler);
        // Still set only if resume() has not taken it, that is, for a client that ends before it
        // was fully accepted. Running it below lets whoever counts waiting clients free its slot.
        onDoneWaiting = std::move(doneWaitingHandler);
        // Handlers often hold the connection; dropping them breaks the cycle.
        handler = nullptr;
        interruptionHandler = nullptr;
        invalidationHandler = nullptr;
        helloHandler = nullptr;
        doneWaitingHandler = nullptr;
    }
    // An empty reason stands for invalidate() called by the owner, which is not logged.
    if (!reason.isEmpty())
        ipcLogger().info(QStringLiteral("connection to \"%1\" invalidated: %2").arg(serviceName, reason));
    if (openChannel)
        openChannel->close(true);
    // The order is fixed: failed calls first, then the end of the waiting, then the invalidation
    // handler. The task owns all of them and holds the connection weakly, so they run even if it
    // has been released meanwhile; current() is then null inside them.
    runOn(currentQueue(), [weak = self, failed = std::move(failed), onInvalidated = std::move(onInvalidated),
                           onDoneWaiting = std::move(onDoneWaiting)]() mutable {
        const ConnectionPtr connection = weak.lock();
        CurrentConnectionScope scope(connection);
        for (auto& [id, call] : failed)
            if (call.onError)
                call.onError(Error{ErrorCode::ConnectionInvalid, {}});
        if (onDoneWaiting)
            onDoneWaiting();
        if (onInvalidated)
            onInvalidated();
    });
}

// Zero until a socket is attached and again after an interruption. Invalidation leaves the peer in
// place, so log lines written afterwards still name the process.
pid_t Connection::Impl::peerPid() const {
    std::lock_guard lock(mutex);
    return peer ? peer->pid() : 0;
}

// Both ends build the path here, so they agree on it. Service "demo" in folder "/tmp/x" gives
// "/tmp/x/demo.sock"; an empty folder means the runtime folder for services.
QString socketPathFor(const QString& serviceName, const QString& socketDir) {
    const QString dir = socketDir.isEmpty() ? paths::runtimeDir(paths::Domain::Service) : socketDir;
    return dir + QLatin1Char('/') + serviceName + QStringLiteral(".sock");
}

// The new connection has neither a queue nor a socket. It needs attachSocket() to get its channel,
// and adoptQueue() before resume(), which otherwise invalidates it.
ConnectionPtr Connection::Impl::makeServerSide(const QString& serviceName, const ConnectionOptions& options) {
    auto impl = std::make_unique<Impl>(serviceName, true, options);
    auto connection = std::make_shared<Connection>(std::move(impl));
    // Set only now, because a weak pointer to the connection can be made only once a shared one
    // owns it. attachSocket() and the queued tasks reach the connection through it.
    connection->impl_->self = connection;
    return connection;
}

// ---- Connection ----

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where ConnectionImpl.h makes Impl a complete type; the unique_ptr needs that to
// delete it.
Connection::~Connection() = default;

// Touches no socket. The connection is made once resume() has been called and there is a message
// to send, so a missing service shows up only then, through the invalidation handler.
ConnectionPtr Connection::toService(const QString& serviceName, ConnectionOptions options) {
    auto connection = std::make_shared<Connection>(std::make_unique<Impl>(serviceName, false, std::move(options)));
    connection->impl_->self = connection;
    return connection;
}

// Without a list, all optional methods are announced; with one, only those it names. For optional
// methods a and b, the list {a} announces a, and an empty list announces neither. The hello
// carries the result, so a change made after it reaches the peer only with the next socket's
// hello.
void Connection::setExportedInterface(InterfaceSpec interface, CallHandler handler,
                                      std::optional<QStringList> implementedOptionalMethods) {
    std::lock_guard lock(impl_->mutex);
    QStringList announced;
    for (const MethodSpec& method : interface.methods())
        if (method.optional && (!implementedOptionalMethods || implementedOptionalMethods->contains(method.selector)))
            announced.append(method.selector);
    impl_->exported = std::move(interface);
    impl_->handler = std::move(handler);
    impl_->announcedOptional = announced;
}

void Connection::setRemoteInterface(InterfaceSpec interface) {
    std::lock_guard lock(impl_->mutex);
    impl_->remote = std::move(interface);
    // Until this is set, send() and call() refuse each selector, remoteResponds() is false and the
    // name in the peer's hello is not compared.
    impl_->hasRemote = true;
}

// A client reads it on each connection attempt, the service side when it resumes. Set later than
// that, it does not affect the socket already in use.
void Connection::setPeerRequirement(identity::PeerRequirement requirement) {
    std::lock_guard lock(impl_->mutex);
    impl_->requirement = std::move(requirement);
}

// An ended connection is never interrupted again, so a handler set then is not stored; it would
// only keep alive what it captured.
void Connection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state != Impl::State::Invalid)
        impl_->interruptionHandler = std::move(handler);
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->state != Impl::State::Invalid) {
            impl_->invalidationHandler = std::move(handler);
            return;
        }
    }
    // Already ended (a client that left while it was being accepted): the handler still runs, so
    // whoever tracks the connection hears of its end.
    if (handler)
        runOn(impl_->currentQueue(), std::move(handler));
}

void Connection::resume() {
    Impl& d = *impl_;
    if (!d.serverSide) {
        // A client only notes that it may connect. With an empty outbox no socket is opened yet,
        // and the first message starts the connection.
        std::lock_guard lock(d.mutex);
        if (d.resumed)
            return;
        d.resumed = true;
        if (!d.outbox.isEmpty())
            d.startConnectingLocked();
        return;
    }
    // The service side, once the listener has accepted the client: check the peer (the process is
    // pinned, so the answer holds for the life of the socket), then say hello and deliver what the
    // client sent meanwhile, on the queue the connection was given.
    const std::shared_ptr<SerialQueue> target = d.currentQueue();
    // adoptQueue() has to come first, as the checks and the held calls below run on that queue.
    if (!target) {
        d.invalidateWith(QStringLiteral("resumed before it was accepted"));
        return;
    }
    target->async([weak = d.self] {
        const ConnectionPtr connection = weak.lock();
        if (!connection)
            return;
        Impl& impl = connection->impl();
        std::optional<identity::PeerRequirement> required;
        std::shared_ptr<identity::PeerProcess> process;
        {
            std::lock_guard lock(impl.mutex);
            // Two resume() calls can both queue this task. The flag is set only further down,
            // after the checks, so the second task finds it set and leaves; the serial queue keeps
            // them from overlapping.
            if (impl.resumed || impl.state == Impl::State::Invalid)
                return;
            required = impl.requirement;
            process = impl.peer;
        }
        // A process that ran another program since it connected is not the one that was checked; a
        // look at its image costs nothing, unlike a second check of its code.
        if (process && process->ranAnotherProgram()) {
            impl.invalidateWith(
                QStringLiteral("client process %1 refused: it ran another program").arg(process->pid()));
            return;
        }
        // A requirement with no known process to test it on counts as a refusal. Without a
        // requirement, the client is accepted with no further check.
        if (required) {
            const identity::PeerCheck check =
                process ? identity::checkPeer(*process, *required) : identity::PeerCheck{};
            if (!process || !check.ok()) {
                impl.invalidateWith(QStringLiteral("client process %1 refused: %2")
                                        .arg(process ? process->pid() : 0)
                                        .arg(process ? check.detail : QStringLiteral("unknown process")));
                return;
            }
        }
        QList<wire::Message> held;
        std::function<void()> onAccepted;
        {
            // The state is looked at again, because the peer check ran without the lock and the
            // connection may have ended during it.
            std::lock_guard lock(impl.mutex);
            if (impl.state == Impl::State::Invalid)
                return;
            // Set under the same lock that covers the hello and the outbox. writeFrame() stops
            // queuing as soon as it sees the flag, so a frame from another thread can only follow
            // them.
            impl.resumed = true;
            onAccepted = std::move(impl.doneWaitingHandler); // it no longer waits: its slot is free
            impl.doneWaitingHandler = nullptr;
            if (impl.channel) {
                // An accepted client is no longer bound by the limits set for waiting ones: the
                // deadline moves out of reach and the number of bytes it may send is no longer
                // capped.
                impl.channel->setDeadline(std::chrono::steady_clock::time_point::max());
                impl.channel->setReadLimit(Channel::unlimited);
                impl.channel->write(impl.helloFrameLocked());
                for (const QByteArray& frame : impl.outbox)
                    impl.channel->write(frame);
            }
            impl.outbox.clear();
            held = std::move(impl.inbox);
            impl.inbox.clear();
        }
        if (onAccepted)
            onAccepted();
        // Delivered in the order they arrived, and without the lock, since deliverCall() takes it.
        for (const wire::Message& message : held)
            impl.deliverCall(message);
    });
}

void Connection::invalidate() {
    impl_->invalidateWith(QString());
}

// Sends a one-way call. The caller learns of no failure: a wrong selector or an oversized frame is
// logged, and a message to an ended connection vanishes silently.
void Connection::send(const QString& selector, Values arguments) {
    const MethodSpec* method = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->state == Impl::State::Invalid)
            return; // an ended connection drops what is sent to it
        method = impl_->hasRemote ? impl_->remote.find(selector) : nullptr;
    }
    if (!method || method->hasReply()) {
        ipcLogger().fault(QStringLiteral("send of \"%1\": not a one-way method of the remote interface").arg(selector));
        return;
    }
    wire::Message message;
    message.kind = wire::MessageKind::Call;
    message.id = 0;
    message.name = selector;
    message.values = arguments.raw();
    const QByteArray frame = frameFor(message);
    if (fitsTheLimit(frame, selector))
        impl_->writeFrame(frame);
}

// Either handler runs at most once, and failures found here are reported through the queue. The
// mutex is taken twice so that the frame is encoded without it, which is why the state is tested
// again before the call is recorded.
void Connection::call(const QString& selector, Values arguments, ReplyHandler onReply, ErrorHandler onError) {
    Impl& d = *impl_;
    // The queue is fetched up front, because currentQueue() locks the mutex and some of the
    // failures below are reported from inside a locked section.
    const auto failSoon = [queue = d.currentQueue()](ErrorHandler handler, Error error) {
        if (handler)
            runOn(queue, [handler = std::move(handler), error] { handler(error); });
    };
    wire::Message message;
    message.kind = wire::MessageKind::Call;
    message.name = selector;
    message.values = arguments.raw();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(d.mutex);
        const MethodSpec* method = d.hasRemote ? d.remote.find(selector) : nullptr;
        if (!method || !method->hasReply()) {
            ipcLogger().fault(
                QStringLiteral("call of \"%1\": not a method with a reply of the remote interface").arg(selector));
            failSoon(std::move(onError), Error{ErrorCode::UnknownSelector, selector});
            return;
        }
        if (d.state == Impl::State::Invalid) {
            failSoon(std::move(onError), Error{ErrorCode::ConnectionInvalid, {}});
            return;
        }
        id = d.nextId++;
        message.id = id;
    }
    const QByteArray frame = frameFor(message);
    if (!fitsTheLimit(frame, selector)) {
        failSoon(std::move(onError), Error{ErrorCode::DecodeFailed, QStringLiteral("the call is too large")});
        return;
    }
    {
        std::lock_guard lock(d.mutex);
        const MethodSpec* method = d.remote.find(selector);
        if (d.state == Impl::State::Invalid || !method) {
            failSoon(std::move(onError), Error{ErrorCode::ConnectionInvalid, {}});
            return;
        }
        // Recorded before the frame is written. The answer may arrive on another thread before
        // writeFrame() returns, and handleAnswer() drops an answer whose id it does not find.
        d.pending.emplace(id, PendingCall{selector, *method->reply, std::move(onReply), std::move(onError)});
    }
    if (!d.writeFrame(frame)) {
        // The socket closed under us: the close handling fails the call unless it already ran.
        PendingCall call;
        {
            std::lock_guard lock(d.mutex);
            const auto it = d.pending.find(id);
            // No entry means that somebody else has already taken the call and reports it. An
            // entry on a connection that is not Invalid is left for handleClose(). Only what
            // remains on an ended connection is failed here.
            if (it == d.pending.end() || d.state != Impl::State::Invalid)
                return;
            call = std::move(it->second);
            d.pending.erase(it);
        }
        failSoon(std::move(call.onError), Error{ErrorCode::ConnectionInvalid, {}});
    }
}

// False until the peer's hello has arrived, and again after an interruption until the next one. A
// required method needs only to be in the remote interface; an optional one must also have been
// announced.
bool Connection::remoteResponds(const QString& selector) const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->remoteHello || !impl_->hasRemote)
        return false;
    const MethodSpec* method = impl_->remote.find(selector);
    if (!method)
        return false;
    return !method->optional || impl_->remoteOptional.contains(selector);
}

// Tries a plain connect and closes it at once. It says that something accepts connections at the
// path, not which process it is; no hello is exchanged and no requirement is checked.
bool Connection::serviceListens(const QString& serviceName, const QString& socketDir) {
    const QByteArray path = socketPathFor(serviceName, socketDir).toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || path.size() >= qsizetype(sizeof(address.sun_path)))
        return false;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool listens = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return listens;
}

bool Connection::isValid() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state != Impl::State::Invalid;
}

bool Connection::isServerSide() const {
    return impl_->serverSide;
}

const QString& Connection::serviceName() const {
    return impl_->serviceName;
}

// Null before a socket is attached and after an interruption, so callers have to test it. The
// shared pointer keeps the process object usable even if the connection drops it later.
std::shared_ptr<identity::PeerProcess> Connection::peerProcess() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->peer;
}

pid_t Connection::processIdentifier() const {
    return impl_->peerPid();
}

// Null outside a handler, and also inside one that runs for a connection already released.
ConnectionPtr Connection::current() {
    return tCurrentConnection.lock();
}

} // namespace platform::ipc
