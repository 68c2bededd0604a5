#pragma once

#include <functional>
#include <memory>

class QObject;

namespace platform::ipc {

class Acceptor;

// A listening socket that the I/O thread waits on, whose accepted sockets are handed to the thread
// that made it. For listeners that wait long for rare clients (the single-instance socket, the
// nearby peers' listener): the I/O thread polls anyway, so the owner's event loop, the main
// thread's in the application, has one descriptor fewer to poll at each of its wakes, and a client
// costs one hand-off to the owner's queue.
//
// Thread: create, use and destroy it on one thread with a Qt event loop; the handler runs there.
class QueuedAcceptor {
public:
    // Called on the owner's thread with each accepted, non-blocking socket; the handler owns it.
    using AcceptHandler = std::function<void(int fd)>;

    // Takes ownership of the listening, non-blocking socket `listeningFd`.
    QueuedAcceptor(int listeningFd, AcceptHandler onAccept);
    // Stops accepting; sockets accepted but not yet handed over are closed, never handed over.
    ~QueuedAcceptor();
    QueuedAcceptor(const QueuedAcceptor&) = delete;
    QueuedAcceptor& operator=(const QueuedAcceptor&) = delete;

private:
    struct Gate;

    std::shared_ptr<Gate> gate_;
    std::unique_ptr<QObject> receiver_; // the owner's thread's end of the hand-off
    std::shared_ptr<Acceptor> acceptor_;
};

} // namespace platform::ipc
