/*
 * Serves a Unix stream socket and decides which connecting processes become clients. A new socket
 * passes on the I/O thread through peer credentials, the caller rule and a bounded waiting list,
 * and is then attached to a connection with a deadline. Its hello starts the optional peer checks
 * on their own serial queues, and the accept handler has the last word on the listener's queue.
 * The shared state sits in a reference-counted Impl behind one mutex, and handlers are copied out
 * under it and called after it is released. Callbacks that outlive a call hold the Impl weakly,
 * while queued steps hold it strongly until they have run.
 */
#include "platform/ipc/Listener.h"

#include "platform/ipc/ConnectionImpl.h"
#include "platform/log/Logger.h"
#include "platform/log/RepeatWindow.h"
#include "platform/paths/Paths.h"

#include <QDir>
#include <QFileInfo>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace platform::ipc {
namespace {

// Reads errno, so it has to be called before any other call that may overwrite it.
QString lastError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The socket folder: made when missing; when we run as root it must be root's and writable by
// root alone, or another user could replace our socket with theirs.
bool prepareSocketDir(const QString& dir, QString* error) {
    // `error` is written without a null check, so callers must pass a valid pointer.
    const bool asRoot = ::geteuid() == 0;
    if (!paths::ensureDir(dir)) {
        *error = QStringLiteral("cannot create %1").arg(dir);
        return false;
    }
    const QByteArray path = QFile::encodeName(dir);
    struct stat info {};
    // lstat does not follow a symbolic link, so a link to a folder is refused here like any other
    // non-folder, and the owner check below looks at the folder itself.
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = QStringLiteral("%1 is not a folder").arg(dir);
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        *error = QStringLiteral("%1 belongs to another user").arg(dir);
        return false;
    }
    // Root's folder stays open to traversal so that other accounts can reach the socket in it; any
    // other user's folder is closed to everyone else. The mask 07777 also covers the setuid,
    // setgid and sticky bits: as root, a folder at 0755 is left alone, while 02755 differs and is
    // set back to 0755.
    const mode_t wanted = asRoot ? 0755 : 0700;
    if ((info.st_mode & 07777) != wanted && ::chmod(path.constData(), wanted) != 0) {
        *error = QStringLiteral("cannot restrict %1: %2").arg(dir, lastError());
        return false;
    }
    return true;
}

bool fillAddress(const QString& path, sockaddr_un& address, QString* error) {
    const QByteArray encoded = QFile::encodeName(path);
    // The length that counts is that of the encoded bytes, not of the QString's characters.
    // Equality is refused too, which leaves room for the terminating zero: on Linux, with 108
    // bytes in sun_path, a path of 107 bytes fits and one of 108 does not.
    if (static_cast<std::size_t>(encoded.size()) >= sizeof address.sun_path) {
        *error = QStringLiteral("socket path too long: %1").arg(path);
        return false;
    }
    // Zeroing the whole structure first supplies the terminator that the memcpy below does not
    // copy.
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encoded.constData(), static_cast<std::size_t>(encoded.size()));
    return true;
}

// True when a process answers on the socket at `address`.
bool someoneListens(const sockaddr_un& address) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    // A socket file whose process has ended still exists but refuses connections, so a successful
    // connect tells a live server from a leftover.
    const bool listening = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return listening;
}

} // namespace

// Refusals, one line per account and reason as they start, then a count per minute: a client
// that knocks a thousand times cannot wipe the log.
class RefusalLog : public std::enable_shared_from_this<RefusalLog> {
public:
    explicit RefusalLog(QString serviceName) : serviceName_(std::move(serviceName)) {}

    // Runs on the I/O thread, as does flush through ioThreadQueue, which is why repeats_ needs no
    // mutex.
    void refused(uid_t uid, const QString& reason) {
        const QString key = QStringLiteral("uid %1: %2").arg(uid).arg(reason); // escaped where it is logged
        const MonotonicTime now = BootClock::now();
        switch (repeats_.note(key, now)) {
        case RepeatWindow::Occurrence::First:
            ipcLogger().error(QStringLiteral("refused a client of \"%1\" (%2)").arg(serviceName_, key));
            return;
        case RepeatWindow::Occurrence::FirstRepeat:
            // Only the first repeat of a key schedules a flush, so a burst costs one timer instead
            // of one for each refusal. The task holds the log weakly: a pending count does not
            // keep it alive after the listener has gone.
            ioThreadQueue()->asyncAfter(repeats_.windowEnd(key) - now, [weak = weak_from_this()] {
                if (const auto self = weak.lock())
                    self->flush();
            });
            return;
        case RepeatWindow::Occurrence::Repeat:
            return;
        }
    }

private:
    void flush() {
        for (const auto& [key, count] : repeats_.close(BootClock::now()))
            ipcLogger().error(QStringLiteral("refused %1 more clients of \"%2\" in the last minute (%3)")
                                  .arg(count)
                                  .arg(serviceName_, key));
    }

    const QString serviceName_;
    RepeatWindow repeats_{seconds(60)};
};

// Held by shared_ptr so that steps already queued can finish after the Listener is destroyed. The
// mutex guards the fields declared below it; those above it are set in the Listener's constructor,
// before anything else can reach them.
struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
    QString serviceName;
    ConnectionOptions options;
    Scheduler* scheduler = nullptr;
    std::shared_ptr<SerialQueue> queue;        // decisions: the accept handler
    std::shared_ptr<SerialQueue> clientsQueue; // the handlers of every accepted client
    std::shared_ptr<RefusalLog> refusals;

    std::mutex mutex;
    AcceptHandler acceptHandler;
    std::shared_ptr<Acceptor> acceptor;
    // Non-empty only from a successful resume until invalidate, which uses it to remove the socket
    // file.
    QString boundPath;
    // Never reset: an invalidated listener cannot be resumed.
    bool invalid = false;
    // The rule that applies until setCallerRule replaces it.
    identity::CallerRule callerRule = identity::CallerRule::forThisProcess();
    PeerCheckHandler peerCheck;
    KnownPeerCheckHandler knownPeerCheck;
    std::shared_ptr<SerialQueue> verifyQueue; // made with the peer check
    std::shared_ptr<SerialQueue> knownQueue;  // made with the known-verdict check
    Limits limits;
    // The clients not yet accepted, oldest first (at most `limits.waitingInAll`).
    struct Waiting {
        std::uint64_t id;
        uid_t uid;
        std::chrono::steady_clock::time_point since;
        bool spoke = false;
        std::weak_ptr<Connection> connection;
    };
    std::vector<Waiting> waiting;
    // Ids start at 1 and are not reused, so a late call for a client already put out matches no
    // entry and does nothing.
    std::uint64_t lastWaitingId = 0;

    void onAccept(int fd);
    void verify(const ConnectionPtr& connection);
    void verifyFully(const ConnectionPtr& connection);
    void decide(const ConnectionPtr& connection);
    // A slot for a new client of `uid`: its id, or nothing when none can be had. A client put out to
    // make room is handed back in `evicted`, to be closed once the lock is released.
    std::optional<std::uint64_t> takeWaitingSlot(uid_t uid, ConnectionPtr& evicted, uid_t& evictedUid);
    void fillWaitingSlot(std::uint64_t id, const ConnectionPtr& connection);
    void noteHello(std::uint64_t id);
    void releaseWaitingSlot(std::uint64_t id);
};

std::optional<std::uint64_t> Listener::Impl::takeWaitingSlot(uid_t uid, ConnectionPtr& evicted, uid_t& evictedUid) {
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    // A client may be put out once it joined at or before this moment. With silentFor at 5 s and
    // now at 100 s the limit is 95 s: a silent client from 94 s can go, one from 96 s cannot.
    const auto silentSince = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.silentFor);
    const auto mine = std::count_if(waiting.begin(), waiting.end(), [uid](const Waiting& w) { return w.uid == uid; });
    const bool accountFull = mine >= limits.waitingPerUser;
    const bool allFull = static_cast<int>(waiting.size()) >= limits.waitingInAll;
    if (accountFull || allFull) {
        // The oldest client that has kept silent past its grace: of this account when the account
        // is full, of anyone when only the total is.
        const auto oldestSilent = std::find_if(waiting.begin(), waiting.end(), [&](const Waiting& w) {
            return !w.spoke && w.since <= silentSince && (!accountFull || w.uid == uid);
        });
        if (oldestSilent == waiting.end())
            return std::nullopt;
        // Null when the connection has already gone; the entry is then simply dropped, and
        // onAccept has nothing to close or log. It is handed back instead of closed here because
        // the handlers set in onAccept take this same mutex.
        evicted = oldestSilent->connection.lock();
        evictedUid = oldestSilent->uid;
        waiting.erase(oldestSilent);
    }
    // The slot is reserved before the connection exists, so a client over the limit is turned away
    // before any of the costlier setup. fillWaitingSlot adds the connection afterwards.
    waiting.push_back(Waiting{++lastWaitingId, uid, now, false, {}});
    return lastWaitingId;
}

void Listener::Impl::fillWaitingSlot(std::uint64_t id, const ConnectionPtr& connection) {
    std::lock_guard lock(mutex);
    for (Waiting& w : waiting)
        if (w.id == id)
            w.connection = connection;
}

// A client that has said hello can no longer be put out to make room, however long its checks
// take.
void Listener::Impl::noteHello(std::uint64_t id) {
    std::lock_guard lock(mutex);
    for (Waiting& w : waiting)
        if (w.id == id)
            w.spoke = true;
}

// Harmless when the id is already gone, as it is after an eviction.
void Listener::Impl::releaseWaitingSlot(std::uint64_t id) {
    std::lock_guard lock(mutex);
    std::erase_if(waiting, [id](const Waiting& w) { return w.id == id; });
}

void Listener::Impl::onAccept(int fd) {
    // On the I/O thread: nothing here may block, and nothing a client does may end the service.
    QString failure;
    // Until the socket is attached below, this function owns `fd`, so each early return closes it.
    // The checks run from cheap to costly: credentials, caller rule, waiting slot, then the
    // process lookup and the connection.
    const std::optional<identity::PeerCredentials> credentials = identity::PeerCredentials::fromSocket(fd, &failure);
    if (!credentials) {
        ::close(fd);
        // Without credentials there is no account to name, so these refusals are logged together
        // under uid -1.
        refusals->refused(static_cast<uid_t>(-1), failure);
        return;
    }
    identity::CallerRule::Verdict verdict;
    Duration acceptWithin;
    {
        std::lock_guard lock(mutex);
        // The rule is checked under the lock because setCallerRule may replace it from another
        // thread.
        verdict = callerRule.check(*credentials);
        acceptWithin = limits.acceptWithin;
    }
    if (!verdict.allowed) {
        ::close(fd);
        refusals->refused(credentials->uid, verdict.reason);
        return;
    }
    const uid_t uid = credentials->uid;
    ConnectionPtr evicted;
    uid_t evictedUid = 0;
    const std::optional<std::uint64_t> slot = takeWaitingSlot(uid, evicted, evictedUid);
    if (evicted) {
        evicted->invalidate();
        refusals->refused(evictedUid, QStringLiteral("kept silent while others waited; a newer client took its place"));
    }
    if (!slot) {
        ::close(fd);
        refusals->refused(uid, QStringLiteral("too many clients waiting to be accepted"));
        return;
    }
    try {
        std::shared_ptr<identity::PeerProcess> process = identity::PeerProcess::fromSocket(fd, *credentials, &failure);
        if (!process) {
            ::close(fd);
            releaseWaitingSlot(*slot);
            refusals->refused(uid, failure);
            return;
        }
        ConnectionPtr connection = Connection::Impl::makeServerSide(serviceName, options);
        Connection::Impl& impl = connection->impl();
        {
            // Both handlers are in place before attachSocket, so not even an immediate hello can
            // arrive ahead of them. They refer to the connection and the listener weakly: the
            // connection stores these handlers, and a strong reference to itself would keep it
            // alive for good.
            std::lock_guard lock(impl.mutex);
            impl.helloHandler = [weakListener = weak_from_this(),
                                 weakConnection = std::weak_ptr<Connection>(connection), id = *slot] {
                const auto listener = weakListener.lock();
                const ConnectionPtr c = weakConnection.lock();
                if (!c)
                    return;
                // With the listener gone nobody is left to decide on this client, so it is closed
                // instead of being left waiting.
                if (!listener) {
                    c->invalidate();
                    return;
                }
                listener->noteHello(id);
                listener->verify(c);
            };
            impl.doneWaitingHandler = [weakListener = weak_from_this(), id = *slot] {
                if (const auto listener = weakListener.lock())
                    listener->releaseWaitingSlot(id);
            };
        }
        fillWaitingSlot(*slot, connection);
        // The deadline runs from this moment, using the acceptWithin copied earlier; a later
        // setLimits does not move it.
        impl.attachSocket(fd, std::move(process),
                          std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(acceptWithin));
    } catch (const std::exception& error) {
        // Out of memory or threads: this client is refused, the service carries on.
        ::close(fd);
        releaseWaitingSlot(*slot);
        refusals->refused(uid, QStringLiteral("no resources: %1").arg(QString::fromLocal8Bit(error.what())));
    }
}

void Listener::Impl::verify(const ConnectionPtr& connection) {
    std::shared_ptr<SerialQueue> known;
    {
        std::lock_guard lock(mutex);
        known = knownQueue;
    }
    // Without a known-verdict check there is nothing to look up, so the client goes straight to
    // the full check.
    if (!known) {
        verifyFully(connection);
        return;
    }
    // Code met before is decided from its verdict here, never behind others' costly checks.
    known->async([self = shared_from_this(), connection] {
        // Fetched when the step runs, so a handler replaced in the meantime is the one used. It is
        // copied out so that the check runs without the lock and may call the listener's setters.
        KnownPeerCheckHandler check;
        {
            std::lock_guard lock(self->mutex);
            check = self->knownPeerCheck;
        }
        // The client may have hung up or been put out while this step was queued.
        if (!connection->isValid())
            return;
        // There are three outcomes: no verdict sends the client on to the full check, false closes
        // it, and true goes straight to the decision without passing through verifyQueue.
        const std::optional<bool> verdict = check(connection);
        if (!verdict)
            self->verifyFully(connection);
        else if (!*verdict)
            connection->invalidate();
        else
            self->queue->async([self, connection] { self->decide(connection); });
    });
}

void Listener::Impl::verifyFully(const ConnectionPtr& connection) {
    std::shared_ptr<SerialQueue> checker;
    {
        std::lock_guard lock(mutex);
        checker = verifyQueue;
    }
    // No peer check was ever set, so the caller rule alone has vetted the client and the accept
    // handler decides next.
    if (!checker) {
        queue->async([self = shared_from_this(), connection] { self->decide(connection); });
        return;
    }
    // The code check reads the client's files, which the client chooses: it runs apart from the
    // decisions, so a slow one delays only the clients behind it in this queue, and within limits.
    checker->async([self = shared_from_this(), connection] {
        PeerCheckHandler check;
        {
            std::lock_guard lock(self->mutex);
            check = self->peerCheck;
        }
        if (!connection->isValid())
            return;
        if (!check(connection)) {
            connection->invalidate();
            return;
        }
        self->queue->async([self, connection] { self->decide(connection); });
    });
}

// Last step for a client, run on `queue`, so accept handlers run one at a time. Checking `invalid`
// and copying the handler under one lock means that a decision starting after invalidate never
// calls the handler.
void Listener::Impl::decide(const ConnectionPtr& connection) {
    AcceptHandler handler;
    {
        std::lock_guard lock(mutex);
        if (invalid) {
            connection->invalidate();
            return;
        }
        handler = acceptHandler;
    }
    if (!connection->isValid())
        return;
    // The connection changes to the clients' queue before the accept handler sees it, and is
    // resumed only after the handler has agreed.
    connection->impl().adoptQueue(clientsQueue);
    // With no accept handler set, every client is refused.
    if (handler && handler(connection))
        connection->resume();
    else
        connection->invalidate(); // refused: closed without a word to the peer
}

Listener::Listener(QString serviceName, ConnectionOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->serviceName = std::move(serviceName);
    impl_->options = std::move(options);
    // `scheduler` and `options.queue` are optional: a missing scheduler falls back to the shared
    // one, and a missing queue to a serial queue of this service's own.
    impl_->scheduler = impl_->options.scheduler ? impl_->options.scheduler : &Scheduler::shared();
    impl_->queue =
        impl_->scheduler->makeSerialQueue(QStringLiteral("app.brenmoralix.ipc.listener.%1").arg(impl_->serviceName));
    impl_->clientsQueue = impl_->options.queue
                              ? impl_->options.queue
                              : impl_->scheduler->makeSerialQueue(
                                    QStringLiteral("app.brenmoralix.ipc.clients.%1").arg(impl_->serviceName));
    impl_->refusals = std::make_shared<RefusalLog>(impl_->serviceName);
}

Listener::~Listener() {
    invalidate();
    // No accept handler runs once the listener is gone.
    std::shared_ptr<SerialQueue> checker;
    std::shared_ptr<SerialQueue> known;
    {
        std::lock_guard lock(impl_->mutex);
        checker = impl_->verifyQueue;
        known = impl_->knownQueue;
    }
    // The empty sync calls wait for steps already queued, in the order in which the queues feed
    // each other: known posts to verify and to the decisions, and verify posts to the decisions.
    // Draining the decisions first could let a check still running add another afterwards. A queue
    // that is running this destructor is skipped, since waiting for itself would never end.
    if (known && !known->isCurrent())
        known->sync([] {});
    if (checker && !checker->isCurrent())
        checker->sync([] {});
    if (!impl_->queue->isCurrent())
        impl_->queue->sync([] {});
}

void Listener::setCallerRule(identity::CallerRule rule) {
    std::lock_guard lock(impl_->mutex);
    impl_->callerRule = std::move(rule);
}

void Listener::setPeerCheck(PeerCheckHandler handler, KnownPeerCheckHandler known) {
    // The queues are made once and kept when the handlers are replaced, so checks already queued
    // keep their order and the destructor knows which queues to drain.
    std::lock_guard lock(impl_->mutex);
    impl_->peerCheck = std::move(handler);
    impl_->knownPeerCheck = std::move(known);
    if (!impl_->verifyQueue)
        impl_->verifyQueue =
            impl_->scheduler->makeSerialQueue(QStringLiteral("app.brenmoralix.ipc.verify.%1").arg(impl_->serviceName));
    if (impl_->knownPeerCheck && !impl_->knownQueue)
        impl_->knownQueue =
            impl_->scheduler->makeSerialQueue(QStringLiteral("app.brenmoralix.ipc.known.%1").arg(impl_->serviceName));
}

void Listener::setLimits(Limits limits) {
    // Applies to clients that arrive from now on; those already waiting are not put out when a
    // limit is lowered.
    std::lock_guard lock(impl_->mutex);
    impl_->limits = limits;
}

void Listener::setAcceptHandler(AcceptHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->acceptHandler = std::move(handler);
}

bool Listener::resume(QString* error) {
    QString reason;
    // Reports through `error` when the caller gave one, logs in either case, and returns false so
    // that a failing step can leave in one statement.
    const auto failWith = [&](const QString& text) {
        if (error)
            *error = text;
        ipcLogger().error(QStringLiteral("cannot listen on \"%1\": %2").arg(impl_->serviceName, text));
        return false;
    };
    // Held to the end, so two concurrent calls cannot both bind. A client that connects at once
    // waits in onAccept for this lock.
    std::lock_guard lock(impl_->mutex);
    if (impl_->invalid)
        return failWith(QStringLiteral("the listener was invalidated"));
    // Already listening counts as success, so a repeated call changes nothing.
    if (impl_->acceptor)
        return true;
    const QString path = socketPath();
    if (!prepareSocketDir(QFileInfo(path).path(), &reason))
        return failWith(reason);
    sockaddr_un address{};
    if (!fillAddress(path, address, &reason))
        return failWith(reason);
    const QByteArray encoded = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(encoded.constData(), &info) == 0) {
        // An existing file is removed only when nothing answers on it and it really is a socket. A
        // live server keeps its path, and an ordinary file that happens to have this name is
        // reported, not deleted.
        if (someoneListens(address))
            return failWith(QStringLiteral("another process serves %1").arg(path));
        if (!S_ISSOCK(info.st_mode))
            return failWith(QStringLiteral("%1 exists and is not a socket").arg(path));
        ::unlink(encoded.constData()); // left behind by a process that ended
    }
    // Must be non-blocking: the I/O loop accepts several clients in a row until accept fails, and
    // a blocking socket would stall every connection once the backlog was empty.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return failWith(lastError());
    // Anyone may connect (the accept handler decides who is served), but only we may replace it:
    // the folder is ours alone.
    const mode_t previous = ::umask(0);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(previous);
    // The mode is set between bind and listen, so it is final before the first client can connect:
    // any account when running as root, otherwise only our own.
    if (bound != 0 || ::chmod(encoded.constData(), ::geteuid() == 0 ? 0666 : 0600) != 0 || ::listen(fd, 64) != 0) {
        // Saved before close, which may change errno.
        reason = lastError();
        ::close(fd);
        return failWith(reason);
    }
    impl_->boundPath = path;
    // The Impl holds the acceptor and the acceptor holds this callback, so a strong reference here
    // would be a cycle. A client accepted after the Impl has gone is closed at once, since the
    // callback owns its descriptor.
    impl_->acceptor = Acceptor::open(fd, [weak = std::weak_ptr<Impl>(impl_)](int clientFd) {
        if (const auto impl = weak.lock())
            impl->onAccept(clientFd);
        else
            ::close(clientFd);
    });
    return true;
}

// May be called repeatedly: the acceptor and the path are moved out under the lock, so a second
// call finds neither. Clients already accepted keep their connections; those still being checked
// are closed when they reach decide.
void Listener::invalidate() {
    std::shared_ptr<Acceptor> acceptor;
    QString path;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->invalid = true;
        acceptor = std::move(impl_->acceptor);
        path = std::move(impl_->boundPath);
        // A moved-from QString has no guaranteed content, so it is cleared to keep a later call
        // from removing the path again.
        impl_->boundPath.clear();
    }
    if (acceptor)
        acceptor->close();
    if (!path.isEmpty())
        ::unlink(QFile::encodeName(path).constData());
}

const QString& Listener::serviceName() const {
    return impl_->serviceName;
}

QString Listener::socketPath() const {
    return socketPath(impl_->serviceName, impl_->options.socketDir);
}

QString Listener::socketPath(const QString& serviceName, const QString& socketDir) {
    return socketPathFor(serviceName, socketDir);
}

} // namespace platform::ipc
