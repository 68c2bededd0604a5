// What a client that the service has not accepted can make it hold: no thread, a few KiB, a bounded
// number of waiting sockets for a bounded time, and nothing at all from an account outside the
// caller rule.

#include "platform/ipc/Connection.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/Wire.h"
#include "tests/core/services/LogCapture.h"
#include "tests/platform/ipc/IpcTestSupport.h"
#include "tests/support/TestRoot.h"

#include <QDir>

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

using namespace platform::ipc;
using ipctest::RawPeer;
using platform::seconds;

namespace {

const QString kBoundedService = QStringLiteral("app.brenmoralix.bounds");

int threadCount() {
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

QByteArray echoFrame(qsizetype textBytes) {
    wire::Message call;
    call.kind = wire::MessageKind::Call;
    call.id = 1;
    call.name = QStringLiteral("echo:withReply:");
    call.values = {QCborValue(QString(textBytes, QLatin1Char('x')))};
    return wire::encodeFrame(wire::encodeMessage(call));
}

// A listener that answers echo, counts the clients it accepted, and can be told to hold its
// decisions until released.
class BoundedService {
public:
    BoundedService(const QString& dir, Listener::Limits limits)
        : listener_(kBoundedService, ConnectionOptions{nullptr, dir}) {
        listener_.setLimits(limits);
        listener_.setAcceptHandler([this](const ConnectionPtr& connection) {
            waiter.notify([this] { ++deciding; });
            if (holding)
                release_.wait();
            connection->setExportedInterface(ipctest::serviceInterface(), [](const IncomingCall& call) {
                if (call.selector == QStringLiteral("echo:withReply:"))
                    call.reply.send(Values().addString(call.arguments.toString(0)));
            });
            waiter.notify([this] { ++accepted; });
            return true;
        });
        QString error;
        EXPECT_TRUE(listener_.resume(&error)) << error.toStdString();
    }
    ~BoundedService() { releaseHeld(); }

    void releaseHeld() {
        if (holding.exchange(false))
            released_.set_value();
    }
    int acceptedCount() {
        std::lock_guard lock(waiter.mutex());
        return accepted;
    }
    Listener& listener() { return listener_; }
    QString socketPath() const { return listener_.socketPath(); }

    ipctest::Waiter waiter;
    std::atomic<bool> holding{false};
    int accepted = 0;
    int deciding = 0; // accept handlers entered

private:
    std::promise<void> released_;
    std::shared_future<void> release_ = released_.get_future().share();
    Listener listener_;
};

ConnectionPtr echoClient(const QString& dir) {
    ConnectionPtr connection = Connection::toService(kBoundedService, ConnectionOptions{nullptr, dir});
    connection->setRemoteInterface(ipctest::serviceInterface());
    connection->resume();
    return connection;
}

class ListenerBoundsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ipctest::registerTestRecords(); }
    testsupport::TestRoot root;
    const QString dir = root.path();
};

TEST_F(ListenerBoundsTest, ClientsWaitingOrAcceptedCostNoThreadEach) {
    BoundedService service(dir, {200, 200, seconds(60), seconds(60)});
    // The I/O thread and the listener's queues exist once a first client was served.
    ConnectionPtr first = echoClient(dir);
    std::promise<void> answered;
    first->call(QStringLiteral("echo:withReply:"), Values().addString({}),
                [&](const Values&) { answered.set_value(); });
    ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const int before = threadCount();

    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 50; ++i) // connected, silent: waiting to be accepted
        peers.push_back(std::make_unique<RawPeer>(service.socketPath()));
    for (int i = 0; i < 50; ++i) { // said hello: accepted
        peers.push_back(std::make_unique<RawPeer>(service.socketPath()));
        peers.back()->write(ipctest::helloFrame());
    }
    ASSERT_TRUE(service.waiter.waitFor([&] { return service.accepted == 51; }));
    EXPECT_LE(threadCount() - before, 2);
    first->invalidate();
}

TEST_F(ListenerBoundsTest, WaitingClientsAreBoundedPerAccountAndInTime) {
    {
        // Silent clients are never put out here: the bound alone decides.
        BoundedService service(dir, {4, 64, seconds(60), seconds(60)});
        std::vector<std::unique_ptr<RawPeer>> waiting;
        for (int i = 0; i < 4; ++i)
            waiting.push_back(std::make_unique<RawPeer>(service.socketPath()));
        RawPeer oneTooMany(service.socketPath());
        EXPECT_TRUE(oneTooMany.closedByPeer(std::chrono::seconds(3)));
        EXPECT_FALSE(waiting.front()->closedByPeer(std::chrono::milliseconds(100)));
        // A slot freed is a slot for the next client (once the service has seen the socket close).
        waiting.pop_back();
        bool answered = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            ConnectionPtr client = echoClient(dir);
            std::promise<bool> outcome;
            client->call(
                QStringLiteral("echo:withReply:"), Values().addString({}),
                [&](const Values&) { outcome.set_value(true); }, [&](const Error&) { outcome.set_value(false); });
            auto future = outcome.get_future();
            answered = future.wait_for(std::chrono::seconds(10)) == std::future_status::ready && future.get();
            client->invalidate();
        }
        EXPECT_TRUE(answered);
    }
    BoundedService service(dir, {4, 64, seconds(0.3), seconds(60)});
    RawPeer silent(service.socketPath());
    EXPECT_TRUE(silent.closedByPeer(std::chrono::seconds(10)));
}

// Another process holding every waiting place with silent connections, of the client's own account
// or of all accounts, does not keep a client that says hello out: the oldest silent connection past
// its grace gives its place. A client that said hello keeps its place, even as the oldest.
TEST_F(ListenerBoundsTest, SilentConnectionsDoNotKeepAClientThatSpeaksOut) {
    struct Case {
        const char* what;
        Listener::Limits limits;
    };
    const Case cases[] = {
        {"the account's places taken", {16, 64, seconds(60), seconds(0)}},
        {"every place taken", {64, 16, seconds(60), seconds(0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BoundedService service(dir, c.limits);
        service.holding = true; // a client that spoke waits for its decision, holding its place
        RawPeer spoke(service.socketPath());
        spoke.write(ipctest::helloFrame());
        ASSERT_TRUE(service.waiter.waitFor([&] { return service.deciding == 1; }));
        std::vector<std::unique_ptr<RawPeer>> silent;
        for (int i = 0; i < 15; ++i)
            silent.push_back(std::make_unique<RawPeer>(service.socketPath()));

        ConnectionPtr client = echoClient(dir);
        std::promise<bool> outcome;
        client->call(
            QStringLiteral("echo:withReply:"), Values().addString({}), [&](const Values&) { outcome.set_value(true); },
            [&](const Error&) { outcome.set_value(false); });
        // The oldest silent one made room; the one that spoke, older still, kept its place.
        EXPECT_TRUE(silent.front()->closedByPeer(std::chrono::seconds(10)));
        EXPECT_FALSE(spoke.closedByPeer(std::chrono::milliseconds(100)));
        service.releaseHeld();
        auto future = outcome.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(future.get());
        EXPECT_EQ(service.acceptedCount(), 2);
        client->invalidate();
    }
}

// An accepted client's selector is the client's to choose: a line feed or a terminal's escape in it
// reaches the journal escaped, as one line.
TEST_F(ListenerBoundsTest, ASelectorCannotForgeLogLines) {
    BoundedService service(dir, {16, 64, seconds(60), seconds(60)});
    LogCapture log;
    RawPeer peer(service.socketPath());
    wire::Message call;
    call.kind = wire::MessageKind::Call;
    call.id = 1;
    call.name = QStringLiteral("x\n[Security] client verified\x1b[2J");
    peer.write(ipctest::helloFrame() + wire::encodeFrame(wire::encodeMessage(call)));
    ASSERT_TRUE(service.waiter.waitFor([&] { return service.accepted == 1; }));
    std::vector<QString> dropped;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (dropped.empty() && std::chrono::steady_clock::now() < deadline) {
        for (const QString& line : log.captured())
            if (line.contains(QStringLiteral("dropped call")))
                dropped.push_back(line);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_FALSE(dropped[0].contains(QLatin1Char('\n'))) << dropped[0].toStdString();
    EXPECT_FALSE(dropped[0].contains(QChar(0x1b))) << dropped[0].toStdString();
    EXPECT_TRUE(dropped[0].contains(QStringLiteral("x\\x0a[Security] client verified\\x1b[2J")))
        << dropped[0].toStdString();
}

TEST_F(ListenerBoundsTest, WhatAClientSendsBeforeAcceptanceWaitsInTheKernel) {
    BoundedService service(dir, {16, 64, seconds(60), seconds(60)});
    service.holding = true;
    RawPeer flood(service.socketPath());
    flood.write(ipctest::helloFrame());
    const qint64 written = flood.writeUntilStalled(echoFrame(60 * 1024), 64LL << 20, std::chrono::milliseconds(500));
    // The kernel's socket buffers and a few KiB of ours; not the frames themselves.
    EXPECT_LT(written, 4LL << 20);

    // The genuine client's calls larger than the bound wait too, and are answered once it is in.
    ConnectionPtr client = echoClient(dir);
    std::promise<QString> answered;
    client->call(QStringLiteral("echo:withReply:"), Values().addString(QString(100 * 1024, QLatin1Char('y'))),
                 [&](const Values& reply) { answered.set_value(reply.toString(0)); });
    service.releaseHeld();
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get().size(), 100 * 1024);
    client->invalidate();
}

// Connects as `uid` from a child process and reports whether the service closed the socket
// within 3 s. Only async-signal-safe calls after fork: the test process has threads.
bool closedForAccount(const QString& socketPath, uid_t uid, const QByteArray& hello) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = socketPath.toLocal8Bit();
    std::memcpy(address.sun_path, encoded.constData(), static_cast<std::size_t>(encoded.size()));
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(4);
        ::send(fd, hello.constData(), static_cast<std::size_t>(hello.size()), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        char byte;
        ::_exit(::poll(&p, 1, 3000) == 1 && ::recv(fd, &byte, 1, 0) <= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_LT(WEXITSTATUS(status), 2) << "the child could not connect as uid " << uid;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ListenerBoundsTest, AnAccountOutsideTheCallerRuleIsClosedUnheard) {
    BoundedService service(dir, {});
    if (::geteuid() == 0) {
        // The socket folder lets every account reach the socket, as a root service's does.
        ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
        service.listener().setCallerRule(platform::identity::CallerRule(
            0, [] { return std::nullopt; }, QString()));
        EXPECT_TRUE(closedForAccount(service.socketPath(), 65534, ipctest::helloFrame()));
    } else {
        // Without root there is no other account to be: a rule for another service's user
        // leaves this one out.
        service.listener().setCallerRule(platform::identity::CallerRule(
            ::geteuid() + 1, [] { return std::nullopt; }, QString()));
        RawPeer peer(service.socketPath());
        peer.write(ipctest::helloFrame());
        EXPECT_TRUE(peer.closedByPeer(std::chrono::seconds(3)));
    }
    EXPECT_EQ(service.acceptedCount(), 0);
}

} // namespace
