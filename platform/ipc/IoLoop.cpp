#include "platform/ipc/IoLoop.h"

#include "platform/clock/IdleStack.h"
#include "platform/log/Logger.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace platform::ipc {

namespace {
// Set once the loop has stopped at exit: closing what is left no longer needs to wake it.
std::atomic<bool> gLoopStopped{false};

using Clock = std::chrono::steady_clock;
} // namespace

class IoLoop {
public:
    static IoLoop& shared() {
        static IoLoop loop;
        return loop;
    }

    void add(std::shared_ptr<Channel> channel) {
        {
            std::lock_guard lock(mutex_);
            channels_.push_back(std::move(channel));
        }
        wake();
    }

    void add(std::shared_ptr<Acceptor> acceptor) {
        {
            std::lock_guard lock(mutex_);
            acceptors_.push_back(std::move(acceptor));
        }
        wake();
    }

    // Runs `task` on the I/O thread at `due` (at once by default), after the sockets it has
    // already seen ready. From the I/O thread itself it needs no wake-up.
    void post(Task task, Clock::time_point due = {}, std::shared_ptr<std::atomic<bool>> cancelled = nullptr) {
        {
            std::lock_guard lock(mutex_);
            tasks_.emplace(std::make_pair(due, taskSequence_++), TimedTask{std::move(task), std::move(cancelled)});
        }
        if (!isLoopThread())
            wake();
    }

    bool isLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Whether a task is due now (one that `post` queued for at once is always due).
    bool hasDueTask() {
        std::lock_guard lock(mutex_);
        return !tasks_.empty() && tasks_.begin()->first.first <= Clock::now();
    }

    static void wakeShared() {
        if (!gLoopStopped.load())
            shared().wake();
    }

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    }

private:
    IoLoop() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "ipc.io");
            run();
        });
    }

    ~IoLoop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        thread_.join();
        gLoopStopped = true;
        // At exit nobody is left to hear about it: close the sockets without calling back, and
        // let go of the handlers, which may hold the connections that hold the channels.
        for (const auto& channel : channels_) {
            Channel::FrameHandler onFrame;
            Channel::CloseHandler onClose;
            {
                std::lock_guard lock(channel->mutex_);
                if (!channel->closed_) {
                    channel->closed_ = true;
                    ::close(channel->fd_);
                }
                onFrame = std::move(channel->onFrame_);
                onClose = std::move(channel->onClose_);
            }
        }
        for (const auto& acceptor : acceptors_)
            acceptor->closeNow();
        ::close(wakeFd_);
    }

    // Runs the tasks that are due; the time of the next one, or max() when there is none. `ran` is
    // set when one ran.
    Clock::time_point runDueTasks(bool& ran) {
        for (;;) {
            TimedTask next;
            {
                std::lock_guard lock(mutex_);
                if (stopping_ || tasks_.empty())
                    return Clock::time_point::max();
                const auto it = tasks_.begin();
                if (it->first.first > Clock::now())
                    return it->first.first;
                next = std::move(it->second);
                tasks_.erase(it);
            }
            if (!next.cancelled || !next.cancelled->load()) {
                next.task();
                ran = true;
            }
        }
    }

    void run() {
        std::vector<pollfd> fds;
        std::vector<std::shared_ptr<Channel>> channels;
        std::vector<std::shared_ptr<Acceptor>> acceptors;
        // Reads go through a 64 KiB buffer on the stack, so what runs below it dirties pages far
        // down. They are given back once the loop has been idle for a while: given back before
        // every poll, each message of a burst faulted them straight back in.
        IdleStackRelease idleStack;
        for (;;) {
            bool ranTasks = false;
            Clock::time_point wakeAt = runDueTasks(ranTasks);
            if (ranTasks)
                idleStack.worked(Clock::now());
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    return;
                std::erase_if(acceptors_, [](const auto& a) {
                    std::lock_guard l(a->mutex_);
                    if (a->closeRequested_ && !a->closed_) {
                        a->closed_ = true;
                        ::close(a->fd_);
                    }
                    return a->closed_;
                });
                channels = channels_;
                acceptors = acceptors_;
            }
            // Close requests from other threads are carried out here, where the fd is polled, and
            // so are deadlines.
            const Clock::time_point now = Clock::now();
            for (const auto& channel : channels) {
                std::unique_lock lock(channel->mutex_);
                const bool closeNow = !channel->closed_ && channel->closeRequested_ &&
                                      (!channel->closeAfterFlush_ || channel->pending_.isEmpty());
                const bool expired = !channel->closed_ && channel->deadline_ <= now;
                if (!closeNow && !expired)
                    wakeAt = std::min(wakeAt, channel->deadline_);
                lock.unlock();
                if (closeNow)
                    channel->finish(Channel::CloseReason::Local);
                else if (expired)
                    channel->finish(Channel::CloseReason::TimedOut);
            }
            std::erase_if(channels, [](const auto& c) { return c->isClosed(); });
            {
                std::lock_guard lock(mutex_);
                std::erase_if(channels_, [](const auto& c) { return c->isClosed(); });
            }

            fds.clear();
            fds.push_back({wakeFd_, POLLIN, 0});
            for (const auto& acceptor : acceptors) {
                // An acceptor backing off is left out of the poll (a negative fd is ignored).
                const bool paused = acceptor->pausedUntil_ > now;
                if (paused)
                    wakeAt = std::min(wakeAt, acceptor->pausedUntil_);
                fds.push_back({paused ? -1 : acceptor->fd_, POLLIN, 0});
            }
            for (const auto& channel : channels)
                fds.push_back({channel->fd_, channel->wantedEvents(), 0});

            int timeoutMs = -1;
            if (wakeAt > now)
                wakeAt = std::min(wakeAt, idleStack.beforeBlocking(now));
            if (wakeAt != Clock::time_point::max()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
                timeoutMs = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
            }
            const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                logger().fault(QStringLiteral("poll failed: %1").arg(errno));
                return;
            }
            if (ready > 0)
                idleStack.worked(Clock::now());
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t read = ::read(wakeFd_, &count, sizeof count);
            }
            std::size_t index = 1;
            for (const auto& acceptor : acceptors) {
                if (fds[index++].revents & POLLIN)
                    acceptSome(*acceptor);
            }
            for (const auto& channel : channels) {
                const short revents = fds[index++].revents;
                if (revents & POLLOUT)
                    channel->handleWritable();
                if (revents & (POLLIN | POLLHUP | POLLERR))
                    channel->handleReadable();
            }
        }
    }

    static void acceptSome(Acceptor& acceptor) {
        for (int taken = 0; taken < Acceptor::kAcceptsPerTurn; ++taken) {
            const int fd = ::accept4(acceptor.fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors or memory: the waiting client stays in the backlog and is
                    // taken when some are free again; the service itself carries on.
                    acceptor.pausedUntil_ = Clock::now() + Acceptor::kBackOff;
                    logger().error(QStringLiteral("not accepting clients for %1 ms: %2")
                                       .arg(Acceptor::kBackOff.count())
                                       .arg(QString::fromLocal8Bit(std::strerror(errno))));
                }
                return; // EAGAIN, or a client that gave up while waiting
            }
            {
                std::lock_guard lock(acceptor.mutex_);
                if (acceptor.closeRequested_) {
                    ::close(fd);
                    return;
                }
            }
            acceptor.onAccept_(fd);
        }
    }

    static const Logger& logger() {
        static const Logger* const instance = new Logger(QStringLiteral("IPC")); // outlives the I/O thread
        return *instance;
    }

    struct TimedTask {
        Task task;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    const int wakeFd_;
    std::thread thread_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<Channel>> channels_;
    std::vector<std::shared_ptr<Acceptor>> acceptors_;
    std::map<std::pair<Clock::time_point, std::uint64_t>, TimedTask> tasks_;
    std::uint64_t taskSequence_ = 0;
};

namespace {

class IoThreadQueue final : public SerialQueue {
public:
    QString label() const override { return QStringLiteral("app.brenmoralix.ipc.io"); }
    void async(Task task) override { IoLoop::shared().post(std::move(task)); }
    WorkItem asyncAfter(Duration delay, Task task) override {
        WorkItem item = WorkItem::make();
        IoLoop::shared().post(std::move(task), Clock::now() + std::max(delay, Duration::zero()), item.flag());
        return item;
    }
    bool isCurrent() const override { return IoLoop::shared().isLoopThread(); }
};

} // namespace

std::shared_ptr<SerialQueue> ioThreadQueue() {
    // Never destroyed: connections that the I/O thread releases while the process exits still
    // hold it.
    static const auto* const queue = new std::shared_ptr<SerialQueue>(std::make_shared<IoThreadQueue>());
    return *queue;
}

void dispatch(const std::shared_ptr<SerialQueue>& queue, Task task) {
    if (queue == ioThreadQueue() && !gLoopStopped.load()) {
        IoLoop& loop = IoLoop::shared();
        if (loop.isLoopThread() && !loop.hasDueTask()) {
            task();
            return;
        }
    }
    queue->async(std::move(task));
}

Channel::Channel(int fd, FrameHandler onFrame, CloseHandler onClose)
    : fd_(fd), onFrame_(std::move(onFrame)), onClose_(std::move(onClose)) {}

Channel::~Channel() {
    std::lock_guard lock(mutex_);
    if (!closed_)
        ::close(fd_);
}

std::shared_ptr<Channel> Channel::open(int fd, FrameHandler onFrame, CloseHandler onClose, qsizetype readLimit,
                                       std::chrono::steady_clock::time_point deadline) {
    auto channel = std::make_shared<Channel>(fd, std::move(onFrame), std::move(onClose));
    channel->readBudget_ = readLimit;
    channel->deadline_ = deadline;
    if (gLoopStopped.load()) {
        channel->close();
        return channel;
    }
    IoLoop::shared().add(channel);
    return channel;
}

bool Channel::write(const QByteArray& frame) {
    std::unique_lock lock(mutex_);
    if (closed_ || closeRequested_)
        return false;
    qsizetype offset = 0;
    if (pending_.isEmpty()) {
        // The common case: the kernel takes the whole frame and the loop never hears of it.
        while (offset < frame.size()) {
            const ssize_t n = ::send(fd_, frame.constData() + offset, static_cast<std::size_t>(frame.size() - offset),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break; // EAGAIN: queue the rest; a broken socket is noticed by the loop's read
            }
            offset += n;
        }
        if (offset == frame.size())
            return true;
    }
    if (pending_.size() + frame.size() - offset > kMaxQueuedBytes) {
        closeRequested_ = true;
        closeAfterFlush_ = false;
        overflowed_ = true;
        lock.unlock();
        IoLoop::wakeShared();
        return false;
    }
    pending_.append(frame.constData() + offset, frame.size() - offset);
    lock.unlock();
    IoLoop::wakeShared();
    return true;
}

void Channel::close(bool afterFlush) {
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        if (!closeRequested_)
            closeAfterFlush_ = afterFlush;
        else
            closeAfterFlush_ = closeAfterFlush_ && afterFlush;
        closeRequested_ = true;
    }
    IoLoop::wakeShared();
}

bool Channel::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

short Channel::wantedEvents() {
    std::lock_guard lock(mutex_);
    return static_cast<short>((readBudget_ > 0 ? POLLIN : 0) | (pending_.isEmpty() ? 0 : POLLOUT));
}

void Channel::setReadLimit(qsizetype bytes) {
    {
        std::lock_guard lock(mutex_);
        readBudget_ = bytes;
    }
    IoLoop::wakeShared();
}

void Channel::setDeadline(std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard lock(mutex_);
        deadline_ = deadline;
    }
    IoLoop::wakeShared();
}

void Channel::handleWritable() {
    std::unique_lock lock(mutex_);
    while (!closed_ && !pending_.isEmpty()) {
        const ssize_t n =
            ::send(fd_, pending_.constData(), static_cast<std::size_t>(pending_.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // EAGAIN, or a broken socket that the read side reports
        }
        pending_.remove(0, n);
    }
}

void Channel::handleReadable() {
    char buffer[64 * 1024];
    for (;;) {
        qsizetype budget;
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                return;
            budget = readBudget_;
        }
        if (budget <= 0) {
            // Held at its limit: what the peer sends waits in the kernel. A peer that hangs up
            // meanwhile (the poll reports it even so) is finished with.
            pollfd p{fd_, 0, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)))
                finish(CloseReason::PeerClosed);
            return;
        }
        const std::size_t want = static_cast<std::size_t>(std::min<qsizetype>(budget, sizeof buffer));
        const ssize_t n = ::recv(fd_, buffer, want, MSG_DONTWAIT);
        // Less than asked for: the socket had no more. The poll says when it has, which spares
        // each message a second read that finds nothing.
        const bool drained = n > 0 && static_cast<std::size_t>(n) < want;
        if (n == 0) {
            finish(CloseReason::PeerClosed);
            return;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            finish(CloseReason::PeerClosed);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (readBudget_ != unlimited)
                readBudget_ -= n;
        }
        decoder_.feed(buffer, static_cast<std::size_t>(n));
        QByteArray payload;
        for (;;) {
            const auto status = decoder_.next(payload);
            if (status == wire::FrameDecoder::Status::NeedMore)
                break;
            if (status == wire::FrameDecoder::Status::Oversized) {
                finish(CloseReason::Oversized);
                return;
            }
            if (onFrame_)
                onFrame_(std::move(payload));
            if (isClosed())
                return;
        }
        if (drained)
            return;
    }
}

void Channel::finish(CloseReason reason) {
    CloseHandler onClose;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        closed_ = true;
        if (overflowed_)
            reason = CloseReason::WriteOverflow;
        ::close(fd_);
        pending_.clear();
        onClose = std::move(onClose_);
        onFrame_ = nullptr;
    }
    if (onClose)
        onClose(reason);
}

Acceptor::Acceptor(int fd, AcceptHandler onAccept) : fd_(fd), onAccept_(std::move(onAccept)) {}

Acceptor::~Acceptor() {
    closeNow();
}

std::shared_ptr<Acceptor> Acceptor::open(int fd, AcceptHandler onAccept) {
    auto acceptor = std::make_shared<Acceptor>(fd, std::move(onAccept));
    if (gLoopStopped.load()) {
        acceptor->closeNow();
        return acceptor;
    }
    IoLoop::shared().add(acceptor);
    return acceptor;
}

void Acceptor::close() {
    {
        std::lock_guard lock(mutex_);
        if (closeRequested_)
            return;
        closeRequested_ = true;
    }
    // The loop closes the socket itself, so it never polls a number that was reused meanwhile.
    IoLoop::wakeShared();
}

void Acceptor::closeNow() {
    std::lock_guard lock(mutex_);
    closeRequested_ = true;
    if (!closed_) {
        closed_ = true;
        ::close(fd_);
    }
}

} // namespace platform::ipc
