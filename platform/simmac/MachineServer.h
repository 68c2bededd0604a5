#pragma once

#include "platform/simmac/MachineService.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace platform::simmac {

// Serves a machine on a local socket, single-threaded on the Qt event loop. Requests are JSON
// objects, one per line, at most 64 KiB each; every request gets exactly one reply line, also a
// malformed or oversized one (which changes nothing). A connection that sent "subscribe" also
// receives the machine's events as lines {"event": name, ...}. A client's power assertions and
// sleep registration end with its connection.
class MachineServer final : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxClients = 64;
    // A subscriber that stops reading is dropped rather than buffered without bound.
    static constexpr qint64 kMaxQueuedBytes = 4 * 1024 * 1024;

    explicit MachineServer(MachineService& service, QObject* parent = nullptr);
    ~MachineServer() override;

    // Listens at `path`, replacing a stale socket file; fails when another machine answers there.
    bool listen(const QString& path, QString* error);
    void close();
    int clientCount() const { return int(clients_.size()); }

signals:
    void quitRequested();

private:
    struct Client {
        SimulatedMac::SessionId session = 0;
        MachineService::Caller caller;
        QByteArray buffer;
        bool subscribed = false;
        bool discarding = false; // skipping the rest of an oversized request
    };

    void onNewConnection();
    void onReadyRead(QLocalSocket* socket);
    void onDisconnected(QLocalSocket* socket);
    void send(QLocalSocket* socket, const QJsonObject& message);
    void broadcast(const MachineEvent& event);

    MachineService& service_;
    QLocalServer* server_ = nullptr;
    QHash<QLocalSocket*, Client> clients_;
    int listener_ = 0;
    QString path_;
};

} // namespace platform::simmac
