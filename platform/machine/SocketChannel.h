#pragma once

#include "platform/machine/MachineChannel.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

class QSocketNotifier;
class QTimer;

namespace platform::machine {

class EventStream;

// The channel of the real programs: requests over one blocking Unix-socket connection (usable from
// any thread, one request at a time), events over a second connection read on the main thread,
// which reconnects by itself when the machine restarts. The request connection is this program's
// session on the machine, which holds what the program opened there (its radio's peripherals and
// centrals, its power assertions, its SMC connection): a request the machine answers too late
// fails, but the connection stays, so that a slow machine does not take them away.
class SocketChannel final : public MachineChannel {
public:
    explicit SocketChannel(QString socketPath, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~SocketChannel() override;

    MachineReply call(const QString& op, const QJsonObject& args = {}) override;
    int addEventHandler(EventHandler handler) override;
    void removeEventHandler(int token) override;

    const QString& socketPath() const { return path_; }
    // True once the machine has confirmed the event subscription, until the connection drops.
    bool isReceivingEvents() const override { return receivingEvents_->load(); }

private:
    bool ensureConnectedLocked(QString& why);
    void disconnectLocked();
    bool sendLocked(const QByteArray& line);
    enum class ReadResult { Line, TimedOut, Broken };
    ReadResult readLineLocked(QByteArray& line, std::chrono::steady_clock::time_point deadline);
    void startEventStream();

    const QString path_;
    const std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    int fd_ = -1;
    QByteArray pending_;
    double nextId_ = 1;
    std::shared_ptr<EventHandlerSet> handlers_;
    std::shared_ptr<std::atomic<bool>> receivingEvents_ = std::make_shared<std::atomic<bool>>(false);
    std::once_flag eventStreamStarted_;
    QPointer<EventStream> eventStream_;
};

// Reads the machine's events on the main thread and hands them to the channel's handlers. A plain
// socket watched by the main loop: the service links no network library for one local connection.
class EventStream final : public QObject {
    Q_OBJECT
public:
    using Deliver = std::function<void(const MachineEvent&)>;
    EventStream(QString path, Deliver deliver, std::shared_ptr<std::atomic<bool>> receiving);
    ~EventStream() override;

    void start();

private:
    void connectNow();
    void onReadable();
    void handleLines();
    void scheduleReconnect();

    QString path_;
    Deliver deliver_;
    std::shared_ptr<std::atomic<bool>> receiving_;
    int fd_ = -1;
    QSocketNotifier* readable_ = nullptr;
    QTimer* retry_ = nullptr;
    QByteArray buffer_;
};

} // namespace platform::machine
