#include "platform/ipc/QueuedAcceptor.h"

#include "platform/ipc/IoLoop.h"

#include <QObject>
#include <QThread>

#include <mutex>
#include <unistd.h>

namespace platform::ipc {

namespace {

// An accepted socket on its way to the owner: closed unless the owner took it.
class SocketInHandOff {
public:
    explicit SocketInHandOff(int fd) : fd_(fd) {}
    ~SocketInHandOff() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SocketInHandOff(const SocketInHandOff&) = delete;
    SocketInHandOff& operator=(const SocketInHandOff&) = delete;
    int take() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

} // namespace

// What the I/O thread reaches the owner through: the receiver on the owner's thread while the
// acceptor is open, none once the owner has begun to close it. A hand-off is posted under the lock,
// so none is posted to a receiver that is being destroyed.
struct QueuedAcceptor::Gate {
    std::mutex mutex;
    QObject* receiver = nullptr;
    AcceptHandler onAccept;
};

QueuedAcceptor::QueuedAcceptor(int listeningFd, AcceptHandler onAccept)
    : gate_(std::make_shared<Gate>()), receiver_(std::make_unique<QObject>()) {
    gate_->receiver = receiver_.get();
    gate_->onAccept = std::move(onAccept);
    acceptor_ = Acceptor::open(listeningFd, [weakGate = std::weak_ptr<Gate>(gate_)](int fd) {
        auto socket = std::make_shared<SocketInHandOff>(fd);
        const auto gate = weakGate.lock();
        if (!gate)
            return;
        std::lock_guard lock(gate->mutex);
        if (!gate->receiver)
            return;
        // The handler is read on the owner's thread, which alone ever changes it.
        QMetaObject::invokeMethod(
            gate->receiver, [gate, socket] { gate->onAccept(socket->take()); }, Qt::QueuedConnection);
    });
}

QueuedAcceptor::~QueuedAcceptor() {
    Q_ASSERT_X(receiver_->thread() == QThread::currentThread(), "QueuedAcceptor", "destroyed off its owner's thread");
    {
        std::lock_guard lock(gate_->mutex);
        gate_->receiver = nullptr;
    }
    acceptor_->close();
    // Hand-offs still queued go with the receiver, and close their sockets.
    receiver_.reset();
}

} // namespace platform::ipc
