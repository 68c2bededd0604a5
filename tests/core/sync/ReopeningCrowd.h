#pragma once

#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <vector>

// Silent TCP sockets without the key, as another host on the network can hold them: each connects
// from an address of its own choosing, never sends a byte, and is opened again as soon as the other
// side closes it (or refuses it). They run on a thread of their own, as fast as another host would
// come back, whatever the thread under test is doing.
class ReopeningCrowd {
public:
    // One socket from each of `sources`, to `port` of `to`.
    ReopeningCrowd(const QHostAddress& to, quint16 port, std::vector<QHostAddress> sources) {
        thread_.reset(QThread::create([this, to, port, sources = std::move(sources)] {
            std::vector<std::unique_ptr<QTcpSocket>> sockets;
            const auto open = [this, to, port](QTcpSocket& socket, const QHostAddress& from) {
                if (socket.state() != QAbstractSocket::UnconnectedState)
                    return;
                ++opened_;
                socket.bind(from);
                socket.connectToHost(to, port);
            };
            for (const QHostAddress& from : sources) {
                sockets.push_back(std::make_unique<QTcpSocket>());
                QTcpSocket* socket = sockets.back().get();
                QObject::connect(socket, &QAbstractSocket::stateChanged, socket,
                                 [this, socket, from, open](QAbstractSocket::SocketState state) {
                                     if (state == QAbstractSocket::ConnectedState)
                                         ++connected_;
                                     if (state != QAbstractSocket::UnconnectedState)
                                         return;
                                     QTimer::singleShot(0, socket, [socket, from, open] { open(*socket, from); });
                                 });
                QObject::connect(socket, &QAbstractSocket::disconnected, socket, [this] { --connected_; });
                open(*socket, from);
            }
            // Ends with quit() on the thread, which ends every event loop that runs on it.
            QEventLoop loop;
            loop.exec();
        }));
        thread_->start();
    }
    ~ReopeningCrowd() {
        thread_->quit();
        thread_->wait();
    }
    ReopeningCrowd(const ReopeningCrowd&) = delete;
    ReopeningCrowd& operator=(const ReopeningCrowd&) = delete;

    // How many times a socket was opened, the first ones included; how many are connected now.
    int opened() const { return opened_; }
    int connected() const { return connected_; }

private:
    std::unique_ptr<QThread> thread_;
    std::atomic<int> opened_{0};
    std::atomic<int> connected_{0};
};
