#include "platform/instance/SingleInstance.h"

#include "platform/paths/Paths.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>

namespace platform {

namespace {

constexpr int kAskTimeoutMs = 3000;

} // namespace

SingleInstance::SingleInstance(QString name, QString folder, QObject* parent)
    : QObject(parent), name_(std::move(name)),
      folder_(folder.isEmpty() ? paths::runtimeDir(paths::Domain::User) : std::move(folder)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::lockPath() const {
    return folder_ + QLatin1Char('/') + name_ + QStringLiteral(".lock");
}

QString SingleInstance::socketPath() const {
    return folder_ + QLatin1Char('/') + name_ + QStringLiteral(".instance");
}

bool SingleInstance::claim() {
    if (server_)
        return true;
    paths::ensureDir(folder_);
    QFile::setPermissions(folder_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A copy that died leaves a stale lock, which QLockFile takes over once that process is gone.
    lock_ = std::make_unique<QLockFile>(lockPath());
    if (!lock_->tryLock(0)) {
        // Another copy runs. One that answers comes forward; one that does not is ending, so its
        // lock is waited for.
        if (askRunningCopy() || !lock_->tryLock(kAskTimeoutMs)) {
            lock_.reset();
            return false;
        }
    }
    QLocalServer::removeServer(socketPath());
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromServer();
            emit activationRequested();
        }
    });
    server_->listen(socketPath());
    return true;
}

bool SingleInstance::askRunningCopy() const {
    // The first copy may still be starting: give it a moment to listen.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < kAskTimeoutMs) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(500)) {
            socket.waitForDisconnected(1000);
            return true;
        }
        QThread::msleep(50);
    }
    return false;
}

} // namespace platform

#include "moc_SingleInstance.cpp"
