/*
 * Carries newline-ended JSON messages between this process and the machine over two Unix-socket
 * connections. A call sends one line and reads lines until one bears its id, holding the mutex
 * throughout, so requests never interleave. The first event handler starts an EventStream, which
 * subscribes on its own connection, cuts the incoming bytes into lines and passes events to the
 * handler set. The two sides share only the handler set and the receiving flag, both through
 * shared pointers, because the stream can outlive the channel for a while.
 */
#include "platform/machine/SocketChannel.h"

#include "platform/paths/Paths.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::machine {

namespace {

// Bounds what either connection buffers, so a peer that never sends a newline cannot grow the
// memory without end. It is compared after a chunk has been appended, so a buffer can pass it by
// up to one chunk.
constexpr qsizetype kMaxReplyBytes = 8 * 1024 * 1024;

// Function-local statics are built at first use, so shared() and setShared() work even when called
// while other static objects are still being initialised.
std::mutex& sharedMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<MachineChannel>& sharedSlot() {
    static std::shared_ptr<MachineChannel> channel;
    return channel;
}

} // namespace

std::shared_ptr<MachineChannel> MachineChannel::shared() {
    std::lock_guard lock(sharedMutex());
    if (!sharedSlot())
        sharedSlot() = std::make_shared<SocketChannel>(paths::simulatedMacSocket());
    return sharedSlot();
}

void MachineChannel::setShared(std::shared_ptr<MachineChannel> channel) {
    std::lock_guard lock(sharedMutex());
    // Code that already holds the old channel keeps it alive. If this was the last reference, the
    // old channel is destroyed here with the mutex held, so a channel's destructor must not call
    // shared() or setShared().
    sharedSlot() = std::move(channel);
}

SocketChannel::SocketChannel(QString socketPath, std::chrono::milliseconds timeout)
    : path_(std::move(socketPath)), timeout_(timeout), handlers_(std::make_shared<EventHandlerSet>()) {}

SocketChannel::~SocketChannel() {
    {
        std::lock_guard lock(mutex_);
        disconnectLocked();
    }
    // The stream's notifier and timer belong to its own thread, so from another thread the
    // deletion is left to that thread's event loop. Without an application object no loop would
    // carry it out, hence the direct delete.
    if (EventStream* stream = eventStream_.data()) {
        if (!QCoreApplication::instance() || stream->thread() == QThread::currentThread())
            delete stream;
        else
            stream->deleteLater();
    }
}

bool SocketChannel::ensureConnectedLocked(QString& why) {
    if (fd_ >= 0)
        return true;
    const QByteArray path = path_.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed, so a path shorter than sun_path keeps a terminating zero. On Linux
    // that array has 108 bytes: 107 bytes of path fit, 108 are refused instead of being cut to
    // another name.
    if (path.isEmpty() || path.size() >= qsizetype(sizeof(address.sun_path))) {
        why = QStringLiteral("socket path unusable: %1").arg(path_);
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        why = QStringLiteral("simulated Mac not running at %1 (%2)")
                  .arg(path_, QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return false;
    }
    fd_ = fd;
    // Bytes left from an earlier connection must not be joined to the first reply on this one.
    pending_.clear();
    return true;
}

void SocketChannel::disconnectLocked() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    pending_.clear();
}

bool SocketChannel::sendLocked(const QByteArray& line) {
    qsizetype sent = 0;
    while (sent < line.size()) {
        // A send may take only part of the line, so the loop goes on from the bytes already taken.
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
        // process by default.
        const ssize_t n = ::send(fd_, line.constData() + sent, size_t(line.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

SocketChannel::ReadResult SocketChannel::readLineLocked(QByteArray& line,
                                                        std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Buffered bytes are searched before the socket is waited on, since one read can bring
        // several lines. With "a\nb" pending, "a" is returned and "b" stays for the next round or
        // the next call.
        const qsizetype end = pending_.indexOf('\n');
        if (end >= 0) {
            line = pending_.left(end);
            pending_.remove(0, end + 1);
            return ReadResult::Line;
        }
        if (pending_.size() > kMaxReplyBytes)
            return ReadResult::Broken;
        // The deadline is a fixed moment, so neither a reply arriving in pieces nor skipped lines
        // extend the wait. The cast drops fractions: with 0.4 ms left the count is 0 and the read
        // times out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return ReadResult::TimedOut;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return ReadResult::Broken;
        if (ready == 0)
            return ReadResult::TimedOut;
        char buffer[16384];
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return ReadResult::Broken;
        pending_.append(buffer, qsizetype(n));
    }
}

MachineReply SocketChannel::call(const QString& op, const QJsonObject& args) {
    std::lock_guard lock(mutex_);
    // JSON numbers are doubles and whole ones are exact up to 2^53, so the id can be compared with
    // == when it comes back.
    const double id = nextId_++;
    const QByteArray line =
        QJsonDocument(QJsonObject{{"id", id}, {"op", op}, {"args", args}}).toJson(QJsonDocument::Compact) + '\n';
    QString why;
    // A connection that the machine closed since the last call (it restarted) is noticed at the
    // send; the request is then tried once more on a fresh connection.
    bool sent = false;
    for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
        if (!ensureConnectedLocked(why))
            return MachineReply::unavailable(why);
        // A failed send drops the connection, which makes the second attempt open a new one and
        // send the whole line again from its first byte.
        sent = sendLocked(line);
        if (!sent)
            disconnectLocked();
    }
    if (!sent)
        return MachineReply::unavailable(QStringLiteral("cannot send to the simulated Mac"));
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    QByteArray replyLine;
    for (;;) {
        switch (readLineLocked(replyLine, deadline)) {
        case ReadResult::Line: {
            // If request 5 timed out, request 6 may first read the answer to 5, pass over it and
            // read on under the same deadline. A line that is not a JSON object has an id of 0,
            // which no request uses because ids start at 1.
            const QJsonObject reply = QJsonDocument::fromJson(replyLine).object();
            // Replies come in order; anything else on this connection is not ours (the late
            // answer to a request that timed out).
            if (reply.value(QStringLiteral("id")).toDouble() == id)
                return MachineReply::fromAnswer(reply);
            continue;
        }
        case ReadResult::TimedOut:
            // A busy machine still holds this program's session: closing the connection would end
            // it. The late answer is passed over by the next call.
            return MachineReply::unavailable(
                QStringLiteral("no answer from the simulated Mac within %1 ms").arg(qint64(timeout_.count())));
        case ReadResult::Broken:
            // After a read error or an oversized line the position in the stream is lost, so the
            // connection is dropped and the next call opens another.
            disconnectLocked();
            return MachineReply::unavailable(QStringLiteral("the connection to the simulated Mac broke"));
        }
    }
}

int SocketChannel::addEventHandler(EventHandler handler) {
    // The handler is registered before the stream starts, so the first one also hears the first
    // "subscribed".
    const int token = handlers_->add(std::move(handler));
    startEventStream();
    return token;
}

void SocketChannel::removeEventHandler(int token) {
    handlers_->remove(token);
}

void SocketChannel::startEventStream() {
    std::call_once(eventStreamStarted_, [this] {
        // A strong reference would keep the handlers alive in a stream still awaiting deletion;
        // with a weak one, events that come after the channel is gone are dropped.
        std::weak_ptr<EventHandlerSet> weak = handlers_;
        auto deliver = [weak](const MachineEvent& event) {
            if (auto handlers = weak.lock())
                handlers->deliver(event);
        };
        auto* stream = new EventStream(path_, deliver, receivingEvents_);
        eventStream_ = stream;
        // The stream lives on the main thread whatever thread asked for events first.
        if (QCoreApplication::instance()) {
            stream->moveToThread(QCoreApplication::instance()->thread());
            // Queued, so that start() runs in the main thread's event loop and creates the timer
            // and the notifier there; Qt requires both to be used from the thread they live in.
            QMetaObject::invokeMethod(
                stream, [stream] { stream->start(); }, Qt::QueuedConnection);
        }
    });
}

EventStream::EventStream(QString path, Deliver deliver, std::shared_ptr<std::atomic<bool>> receiving)
    : path_(std::move(path)), deliver_(std::move(deliver)), receiving_(std::move(receiving)) {}

EventStream::~EventStream() {
    // The notifier goes before its descriptor is closed, so it never watches a closed or reused
    // number.
    delete readable_;
    if (fd_ >= 0)
        ::close(fd_);
}

void EventStream::start() {
    // Must run before connectNow(), since each failed attempt ends in scheduleReconnect(), which
    // uses the timer.
    retry_ = new QTimer(this);
    retry_->setSingleShot(true);
    retry_->setInterval(1000);
    connect(retry_, &QTimer::timeout, this, &EventStream::connectNow);
    connectNow();
}

void EventStream::connectNow() {
    const QByteArray path = path_.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || path.size() >= qsizetype(sizeof(address.sun_path)))
        return scheduleReconnect();
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // Non-blocking, so a machine whose backlog is full cannot hold up the main thread: that try
    // fails and the next one comes a second later.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return scheduleReconnect();
    const QByteArray subscribe =
        QJsonDocument(QJsonObject{{"id", 0}, {"op", "subscribe"}}).toJson(QJsonDocument::Compact) + '\n';
    // A fresh local connection takes a line this short whole.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::send(fd, subscribe.constData(), size_t(subscribe.size()), MSG_NOSIGNAL) != ssize_t(subscribe.size())) {
        ::close(fd);
        return scheduleReconnect();
    }
    // Connected but not yet receiving: the flag stays false until handleLines() sees the machine's
    // confirmation.
    fd_ = fd;
    buffer_.clear();
    readable_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(readable_, &QSocketNotifier::activated, this, &EventStream::onReadable);
}

void EventStream::onReadable() {
    for (;;) {
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // The socket has been drained, so the complete lines are handled now; an unfinished one
        // stays in the buffer until more bytes come.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) // the machine closed the connection (it stopped or restarted), or it broke
            return scheduleReconnect();
        buffer_.append(chunk, qsizetype(n));
        if (buffer_.size() > kMaxReplyBytes)
            return scheduleReconnect();
    }
    handleLines();
}

void EventStream::handleLines() {
    qsizetype end;
    while ((end = buffer_.indexOf('\n')) >= 0) {
        const QJsonObject message = QJsonDocument::fromJson(buffer_.first(end)).object();
        buffer_.remove(0, end + 1);
        const QString name = message.value(QStringLiteral("event")).toString();
        if (name.isEmpty()) {
            // The one reply on this connection: the subscription took.
            if (message.value(QStringLiteral("ok")).toBool()) {
                // Set before the delivery, so a handler that checks isReceivingEvents() on
                // "subscribed" already gets true. A refused subscription leaves it false.
                receiving_->store(true);
                deliver_(MachineEvent{QStringLiteral("subscribed"), {}});
            }
            continue;
        }
        // The body is the message without its name: {"event":"consoleUser","user":"x"} is
        // delivered as "consoleUser" with {"user":"x"}.
        QJsonObject body = message;
        body.remove(QStringLiteral("event"));
        deliver_(MachineEvent{name, body});
    }
    // Events come a few hundred bytes at a time: the buffer does not keep a burst's size.
    if (buffer_.isEmpty())
        buffer_.squeeze();
}

void EventStream::scheduleReconnect() {
    receiving_->store(false);
    if (readable_) {
        // This may run inside the notifier's own signal: it goes once that is over.
        readable_->setEnabled(false);
        readable_->deleteLater();
        readable_ = nullptr;
    }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    // A timer already running is left alone, so repeated failures do not push the next attempt
    // back.
    if (!retry_->isActive())
        retry_->start();
}

} // namespace platform::machine

#include "moc_SocketChannel.cpp"
