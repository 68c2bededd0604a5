#pragma once

#include "platform/ipc/Wire.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

// The one thread that does all socket I/O of the process: a poll loop over every listening and
// connected socket. Sockets are non-blocking; writes are tried at once from the sending thread and
// only what the kernel does not take waits for the loop.
namespace platform::ipc {

// One connected socket. Owned by the loop while open.
class Channel {
public:
    enum class CloseReason {
        PeerClosed,    // end of stream or a socket error
        Oversized,     // the peer announced a frame above the limit
        WriteOverflow, // the peer stopped reading and our queue grew past its bound
        Local,         // closed by our own side
    };

    // Called on the I/O thread: each complete frame payload, then once when the channel closes.
    using FrameHandler = std::function<void(QByteArray payload)>;
    using CloseHandler = std::function<void(CloseReason reason)>;

    // Takes ownership of the connected, non-blocking socket `fd` and starts reading it.
    static std::shared_ptr<Channel> open(int fd, FrameHandler onFrame, CloseHandler onClose);

    // Queues one frame. False when the channel is closed (the frame is dropped). Any thread.
    bool write(const QByteArray& frame);
    // Closes the channel; with `afterFlush`, once everything queued has been written. Any thread.
    void close(bool afterFlush = false);
    bool isClosed() const;
    int fd() const { return fd_; }

    Channel(int fd, FrameHandler onFrame, CloseHandler onClose);
    ~Channel();

private:
    friend class IoLoop;
    // I/O thread only.
    void handleReadable();
    void handleWritable();
    void finish(CloseReason reason);
    short wantedEvents();

    // The bound on bytes waiting to be written: a peer that does not read loses its connection
    // instead of our memory.
    static constexpr qsizetype kMaxQueuedBytes = 16 * 1024 * 1024;

    const int fd_;
    FrameHandler onFrame_;
    CloseHandler onClose_;
    wire::FrameDecoder decoder_;
    mutable std::mutex mutex_;
    QByteArray pending_;
    bool closed_ = false;
    bool closeRequested_ = false;
    bool closeAfterFlush_ = false;
    bool overflowed_ = false;
};

// A listening socket. Owned by the loop while open.
class Acceptor {
public:
    // Called on the I/O thread with each accepted, non-blocking socket; the handler owns it.
    using AcceptHandler = std::function<void(int fd)>;

    static std::shared_ptr<Acceptor> open(int fd, AcceptHandler onAccept);
    void close();

    Acceptor(int fd, AcceptHandler onAccept);
    ~Acceptor();

private:
    friend class IoLoop;
    void closeNow();

    const int fd_;
    AcceptHandler onAccept_;
    std::mutex mutex_;
    bool closeRequested_ = false;
    bool closed_ = false;
};

} // namespace platform::ipc
