#pragma once

#include "platform/clock/Scheduler.h"
#include "platform/ipc/Wire.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

// The one thread that does all socket I/O of the process: a poll loop over every listening and
// connected socket. Sockets are non-blocking; writes are tried at once from the sending thread and
// only what the kernel does not take waits for the loop. The loop reads, splits and hands on the
// frames of every connection, so a connection costs a socket and a little memory, never a thread.
namespace platform::ipc {

// A serial queue that runs its work on the I/O thread itself, between two polls: for handlers
// that only decide and hand on (post to another queue, write a reply), which then reach their
// destination without a thread hand-off of their own. Work on it must never block.
std::shared_ptr<SerialQueue> ioThreadQueue();

// Runs `task` on `queue`. On the I/O thread, work for the I/O thread's own queue that nothing due
// is waiting ahead of runs at once: a frame's handler then runs as the frame is read, without a
// trip through the loop's task list.
void dispatch(const std::shared_ptr<SerialQueue>& queue, Task task);

// One connected socket. Owned by the loop while open.
class Channel {
public:
    enum class CloseReason {
        PeerClosed,    // end of stream or a socket error
        Oversized,     // the peer announced a frame above the limit
        WriteOverflow, // the peer stopped reading and our queue grew past its bound
        TimedOut,      // the deadline set on the channel passed
        Local,         // closed by our own side
    };

    static constexpr qsizetype unlimited = std::numeric_limits<qsizetype>::max();

    // Called on the I/O thread: each complete frame payload, then once when the channel closes.
    using FrameHandler = std::function<void(QByteArray payload)>;
    using CloseHandler = std::function<void(CloseReason reason)>;

    // Takes ownership of the connected, non-blocking socket `fd` and starts reading it, at most
    // `readLimit` bytes (see setReadLimit) and until `deadline` (see setDeadline).
    static std::shared_ptr<Channel>
    open(int fd, FrameHandler onFrame, CloseHandler onClose, qsizetype readLimit = unlimited,
         std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

    // Queues one frame. False when the channel is closed (the frame is dropped). Any thread.
    bool write(const QByteArray& frame);
    // Closes the channel; with `afterFlush`, once everything queued has been written. Any thread.
    void close(bool afterFlush = false);
    bool isClosed() const;
    int fd() const { return fd_; }

    // Reads at most `bytes` more from the socket, then leaves the rest in the kernel until the
    // limit is lifted (`unlimited`): what a peer can make us hold stays bounded. Any thread.
    void setReadLimit(qsizetype bytes);
    // Closes the channel (TimedOut) when `deadline` passes; time_point::max() for none. Any thread.
    void setDeadline(std::chrono::steady_clock::time_point deadline);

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
    qsizetype readBudget_ = unlimited; // bytes that may still be read
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

// A listening socket. Owned by the loop while open.
class Acceptor {
public:
    // Called on the I/O thread with each accepted, non-blocking socket; the handler owns it.
    using AcceptHandler = std::function<void(int fd)>;

    static std::shared_ptr<Acceptor> open(int fd, AcceptHandler onAccept);
    void close();

    // Why accepting stopped for a moment: the process (or the system) is out of descriptors or
    // memory. The listener waits this long before it tries again, so the loop does not spin.
    static constexpr std::chrono::milliseconds kBackOff{200};
    // Clients taken from the backlog per turn of the loop before the accepted ones are served:
    // clients that reconnect as fast as they are refused never leave the backlog empty, and must
    // not starve the connections already open.
    static constexpr int kAcceptsPerTurn = 32;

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
    std::chrono::steady_clock::time_point pausedUntil_{}; // I/O thread only
};

} // namespace platform::ipc
