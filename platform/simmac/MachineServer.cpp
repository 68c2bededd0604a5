/*
 * Accepts connections on a local socket, cuts their bytes into lines of JSON for MachineService
 * and writes the replies back on the same socket. A connection gets a machine session and its
 * caller's identity on arrival; both stay in clients_ and go with its later requests. Events
 * travel the other way: the machine's listener queues them to this object's thread, where
 * broadcast() writes them to subscribed connections. When an entry leaves clients_, its session is
 * closed too.
 */
#include "platform/simmac/MachineServer.h"

#include "platform/machine/MachineChannel.h"

#include "platform/identity/PeerProcess.h"
#include "platform/paths/Paths.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaObject>

#include <sys/socket.h>

namespace platform::simmac {

namespace {

// The connecting process, from the kernel's credentials of the socket (the peer cannot forge
// them) and its program name.
ClientInfo peerInfo(QLocalSocket* socket) {
    ClientInfo info;
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
        info.pid = credentials.pid;
        info.processName = machine::processName(credentials.pid);
    }
    // Covers both a failed credential lookup and a process whose name came back empty.
    if (info.processName.isEmpty())
        info.processName = QStringLiteral("unknown");
    return info;
}

// Who is at the other end, for the requests that depend on it: the kernel's uid of the connection
// and the program of the pinned process.
MachineService::Caller callerOf(QLocalSocket* socket) {
    MachineService::Caller caller;
    if (const auto peer = identity::PeerProcess::fromSocket(int(socket->socketDescriptor()))) {
        caller.uid = peer->uid();
        caller.executablePath = peer->executablePath().value_or(QString());
    }
    return caller;
}

} // namespace

MachineServer::MachineServer(MachineService& service, QObject* parent) : QObject(parent), service_(service) {
    // A child of this object, so Qt deletes it with us. The socket options have to be set before
    // listen(), which applies them when it creates the socket file.
    server_ = new QLocalServer(this);
    // Every user's programs read the machine, as every user's programs read a Mac's battery; only the
    // machine's own user drives it (MachineService refuses the control requests of others).
    server_->setSocketOptions(QLocalServer::WorldAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &MachineServer::onNewConnection);
    // Events may be raised on any thread that drives the machine; they are written from ours.
    listener_ = service_.machine().addListener([this](const MachineEvent& event) {
        // Queued even when the event is raised on our own thread, so it waits for the event loop
        // and does not cut into the handling of a request. The inner lambda copies the event
        // because the reference may end with the listener call.
        QMetaObject::invokeMethod(
            this, [this, event] { broadcast(event); }, Qt::QueuedConnection);
    });
}

MachineServer::~MachineServer() {
    // The listener goes first, so that closing the sessions cannot queue further broadcasts to an
    // object being destroyed.
    service_.machine().removeListener(listener_);
    close();
}

bool MachineServer::listen(const QString& path, QString* error) {
    paths::ensureDir(QFileInfo(path).absolutePath());
    if (QFileInfo::exists(path)) {
        // A socket file alone does not prove a running server: one left behind by a dead process
        // refuses the connection and may be replaced.
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(500)) {
            if (error)
                *error = QStringLiteral("a simulated Mac is already running at %1").arg(path);
            return false;
        }
        QLocalServer::removeServer(path);
    }
    if (!server_->listen(path)) {
        if (error)
            *error = server_->errorString();
        return false;
    }
    path_ = path;
    return true;
}

void MachineServer::close() {
    const auto sockets = clients_.keys();
    for (QLocalSocket* socket : sockets) {
        // Detached before abort(), which emits disconnected at once: onDisconnected() would
        // otherwise run here and close the session a second time.
        socket->disconnect(this);
        service_.machine().closeSession(clients_.value(socket).session);
        socket->abort();
        socket->deleteLater();
    }
    clients_.clear();
    if (server_->isListening()) {
        server_->close();
        QLocalServer::removeServer(path_);
    }
}

void MachineServer::onNewConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (clients_.size() >= kMaxClients) {
            send(socket,
                 MachineService::errorReply(QJsonValue(), QStringLiteral("busy"), QStringLiteral("too many clients")));
            // Lets the refusal be written out before the socket closes, where abort() would drop
            // it. A surplus connection gets neither a session nor an entry.
            socket->disconnectFromServer();
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            continue;
        }
        Client client;
        client.session = service_.machine().openSession(peerInfo(socket));
        client.caller = callerOf(socket);
        clients_.insert(socket, client);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { onDisconnected(socket); });
    }
}

void MachineServer::onReadyRead(QLocalSocket* socket) {
    auto it = clients_.find(socket);
    if (it == clients_.end())
        return;
    it->buffer.append(socket->readAll());
    for (;;) {
        // Looked up afresh on each pass: a receiver of quitRequested may call close(), which
        // empties clients_ and would leave a kept reference dangling.
        it = clients_.find(socket);
        if (it == clients_.end())
            return;
        Client& client = *it;
        const qsizetype end = client.buffer.indexOf('\n');
        if (end < 0) {
            // Answered as soon as the limit is passed, then thrown away as it arrives, so the
            // buffer does not grow with the sender. A request of exactly kMaxRequestBytes still
            // waits for its newline; a longer one that arrives complete is refused by
            // handleText().
            if (!client.discarding && client.buffer.size() > MachineService::kMaxRequestBytes) {
                send(socket, MachineService::errorReply(QJsonValue(), QStringLiteral("too_large"),
                                                        QStringLiteral("request larger than 64 KiB")));
                client.discarding = true;
            }
            if (client.discarding)
                client.buffer.clear();
            return;
        }
        const QByteArray line = client.buffer.left(end);
        client.buffer.remove(0, end + 1);
        if (client.discarding) {
            // The tail of the oversized request: already answered.
            client.discarding = false;
            continue;
        }
        if (line.trimmed().isEmpty())
            continue;
        MachineService::Effects effects;
        const QJsonObject reply = service_.handleText(client.session, line, &effects, client.caller);
        if (effects.subscribe)
            client.subscribed = true;
        // Sent before quitRequested is raised, because its receivers may close this socket.
        send(socket, reply);
        if (effects.quit)
            emit quitRequested();
    }
}

void MachineServer::onDisconnected(QLocalSocket* socket) {
    auto it = clients_.find(socket);
    if (it == clients_.end())
        return;
    service_.machine().closeSession(it->session);
    clients_.erase(it);
    socket->deleteLater();
}

void MachineServer::send(QLocalSocket* socket, const QJsonObject& message) {
    // JSON escapes line breaks inside strings and the compact form adds none, so the appended one
    // reliably ends the message.
    socket->write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
}

void MachineServer::broadcast(const MachineEvent& event) {
    QJsonObject message = event.body;
    message.insert(QStringLiteral("event"), event.name);
    // A copy of the keys, because abort() below leads to onDisconnected(), which erases from
    // clients_ during the loop.
    const auto sockets = clients_.keys();
    for (QLocalSocket* socket : sockets) {
        if (!clients_.value(socket).subscribed)
            continue;
        if (socket->bytesToWrite() > kMaxQueuedBytes) {
            socket->abort();
            continue;
        }
        send(socket, message);
    }
}

} // namespace platform::simmac
