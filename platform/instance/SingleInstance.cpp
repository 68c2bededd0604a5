#include "platform/instance/SingleInstance.h"

#include "platform/ipc/QueuedAcceptor.h"
#include "platform/paths/Paths.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kAskTimeoutMs = 3000;

} // namespace

SingleInstance::SingleInstance(QString name, QString folder, QObject* parent)
    : QObject(parent), name_(std::move(name)),
      folder_(folder.isEmpty() ? paths::runtimeDir(paths::Domain::User) : std::move(folder)) {}

SingleInstance::~SingleInstance() {
    if (!acceptor_)
        return;
    acceptor_.reset();
    // The socket goes with the copy that answers on it; the lock file goes with the lock.
    QFile::remove(socketPath());
}

QString SingleInstance::lockPath() const {
    return folder_ + QLatin1Char('/') + name_ + QStringLiteral(".lock");
}

QString SingleInstance::socketPath() const {
    return folder_ + QLatin1Char('/') + name_ + QStringLiteral(".instance");
}

bool SingleInstance::claim(const QStringList& arguments) {
    if (claimed_)
        return true;
    paths::ensureDir(folder_);
    QFile::setPermissions(folder_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A copy that died leaves a stale lock, which QLockFile takes over once that process is gone.
    lock_ = std::make_unique<QLockFile>(lockPath());
    if (!lock_->tryLock(0)) {
        // Another copy runs. One that answers comes forward; one that does not is ending, so its
        // lock is waited for.
        if (askRunningCopy(arguments) || !lock_->tryLock(kAskTimeoutMs)) {
            lock_.reset();
            return false;
        }
    }
    claimed_ = true;
    listen();
    return true;
}

// Listens on the socket, open to this user alone (the folder is the user's alone, and the socket
// too). The lock is ours: a socket left there by a copy that died is replaced. A copy that cannot
// listen still runs, and later copies then find no one to hand over to.
void SingleInstance::listen() {
    const QByteArray path = QFile::encodeName(socketPath());
    sockaddr_un address{};
    if (static_cast<std::size_t>(path.size()) >= sizeof address.sun_path)
        return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    ::unlink(path.constData());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.constData(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd, 50) != 0) {
        ::close(fd);
        return;
    }
    acceptor_ = std::make_unique<ipc::QueuedAcceptor>(fd, [this](int client) { accepted(client); });
}

void SingleInstance::accepted(int fd) {
    auto* socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(fd)) {
        ::close(fd);
        delete socket;
        return;
    }
    answer(socket);
}

// A request is the arguments' UTF-8 bytes, each followed by a zero byte, after their total length
// as four big-endian bytes. The running copy answers by closing the connection once it has read them.
void SingleInstance::answer(QLocalSocket* socket) {
    auto received = std::make_shared<QByteArray>();
    auto done = std::make_shared<bool>(false);
    auto tooLong = std::make_shared<bool>(false);
    const auto finish = [this, socket, received, done, tooLong] {
        if (*done)
            return;
        *done = true;
        if (*tooLong) {
            socket->disconnectFromServer();
            emit argumentsTooLong();
            emit activationRequested();
            return;
        }
        QStringList arguments;
        const QByteArray payload = received->mid(4);
        for (const QByteArray& piece : payload.split('\0')) {
            if (!piece.isEmpty())
                arguments.append(QString::fromUtf8(piece));
        }
        socket->disconnectFromServer();
        emit argumentsReceived(arguments);
        emit activationRequested();
    };
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // A copy that connects and sends nothing (or dies) still asks this one to come forward.
    connect(socket, &QLocalSocket::disconnected, this, [received, finish] {
        received->clear();
        finish();
    });
    connect(socket, &QLocalSocket::readyRead, this, [socket, received, finish, tooLong] {
        received->append(socket->readAll());
        if (received->size() < 4)
            return;
        const auto* head = reinterpret_cast<const uchar*>(received->constData());
        const qsizetype length =
            (qsizetype(head[0]) << 24) | (qsizetype(head[1]) << 16) | (qsizetype(head[2]) << 8) | head[3];
        if (length > kMaxArgumentBytes) {
            received->clear();
            *tooLong = true;
            return finish();
        }
        if (received->size() >= 4 + length) {
            received->truncate(4 + length);
            finish();
        }
    });
    QTimer::singleShot(kAskTimeoutMs, socket, [received, finish] {
        received->clear();
        finish();
    });
}

bool SingleInstance::askRunningCopy(const QStringList& arguments) const {
    QByteArray payload;
    for (const QString& argument : arguments)
        payload += argument.toUtf8() + '\0';
    // Arguments too long are not sent, but their length is: the running copy then knows what it missed.
    const auto length = static_cast<quint32>(std::min<qsizetype>(payload.size(), 0xffffffff));
    if (payload.size() > kMaxArgumentBytes)
        payload.clear();
    QByteArray request(4, '\0');
    for (int i = 0; i < 4; ++i)
        request[i] = static_cast<char>((length >> (8 * (3 - i))) & 0xff);
    request += payload;
    // The first copy may still be starting: give it a moment to listen.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < kAskTimeoutMs) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(500)) {
            socket.write(request);
            socket.waitForBytesWritten(1000);
            socket.waitForDisconnected(kAskTimeoutMs);
            return true;
        }
        QThread::msleep(50);
    }
    return false;
}

} // namespace platform

#include "moc_SingleInstance.cpp"
