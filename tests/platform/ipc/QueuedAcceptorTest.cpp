/*
 * Runs an acceptor on a real Unix socket in a temporary folder and checks that accepted clients
 * reach the handler on the application's thread. Two clients connect, the test pumps the event
 * loop until both descriptors have arrived, and one byte is sent to show they are joined. The
 * acceptor is then destroyed, and connecting is retried until it is refused.
 */
#include "platform/ipc/QueuedAcceptor.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The structure starts zeroed, so the bytes after the copied path are already the terminator.
sockaddr_un addressOf(const QString& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = path.toLocal8Bit();
    std::memcpy(address.sun_path, encoded.constData(), static_cast<std::size_t>(encoded.size()));
    return address;
}

int listeningSocket(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
        return -1;
    return fd;
}

// A client socket connected to `path`, or -1 when nothing listens there.
int connectTo(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Pumps events while waiting, since the handler runs on this thread and a plain sleep would hold
// it up. The condition is asked once more at the end, so success right at the 20 s deadline still
// counts.
template <typename Condition> bool serveUntil(Condition done) {
    const QDeadlineTimer deadline(20000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

TEST(QueuedAcceptorTest, EachClientIsHandedToTheOwnersThreadUntilTheAcceptorGoes) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("s"));
    const int listening = listeningSocket(path);
    ASSERT_GE(listening, 0);
    // Declared before the acceptor because the handler captures both variables by reference and
    // must not outlive them.
    std::vector<int> accepted;
    bool onOwnersThread = true;
    auto acceptor = std::make_unique<platform::ipc::QueuedAcceptor>(listening, [&](int fd) {
        onOwnersThread = onOwnersThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        accepted.push_back(fd);
    });

    // Connecting needs no accept yet: the kernel queues both clients in the backlog of 8.
    const int first = connectTo(path);
    const int second = connectTo(path);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(serveUntil([&] { return accepted.size() == 2; }));
    EXPECT_TRUE(onOwnersThread);
    // The handed socket is the client's other end.
    ASSERT_EQ(::write(first, "x", 1), 1);
    char byte = 0;
    // Either descriptor may be the first client's peer, so the order of arrival is not assumed.
    const bool readFromOne = ::read(accepted[0], &byte, 1) == 1 || ::read(accepted[1], &byte, 1) == 1;
    EXPECT_TRUE(readFromOne);

    acceptor.reset();
    // The listening socket is closed by the I/O thread soon after: nobody is served any more.
    ASSERT_TRUE(serveUntil([&] {
        // An attempt can still succeed while the listening socket is open, so each one is closed
        // and the next pass tries again.
        const int late = connectTo(path);
        if (late >= 0)
            ::close(late);
        return late < 0;
    }));
    EXPECT_EQ(accepted.size(), 2u);
    for (int fd : {first, second, accepted[0], accepted[1]})
        ::close(fd);
}

} // namespace
