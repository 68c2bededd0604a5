/*
 * Runs both ends of pre-shared-key TLS connections in one process over loopback sockets and checks
 * the handshake, the data, the queue bound and the reasons for closing. Server wraps each socket
 * its listener accepts in an End, connectClient makes the opposite End, and the connections'
 * handlers record there what happens. Both ends share the test's event loop, so a peer's bytes are
 * handled only while waitFor runs it; the tests wait on the recorded state before they check or
 * write further.
 */
#include "platform/tls/PskTls.h"
#include "tools/harness/EventLoopWait.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using platform::tls::PskConnection;
using platform::tls::PskContext;
using platform::tls::PskListener;
using CloseReason = PskConnection::CloseReason;
using harness::waitFor;

const QByteArray kIdentity = QByteArrayLiteral("brenmoralix");
const QByteArray kKey(32, '\x5a');

// One end of a connection and what happened to it.
struct End {
    std::unique_ptr<PskConnection> connection;
    bool ready = false;
    QByteArray received;
    std::optional<CloseReason> closed;

    // The handlers capture this End's address, so it must not move once they are handed out.
    // Server and connectClient keep each End behind a unique_ptr for that reason.
    PskConnection::Handlers handlers() {
        return {[this] { ready = true; }, [this](QByteArrayView bytes) { received.append(bytes); },
                [this](CloseReason reason) { closed = reason; }};
    }
};

// A listener that wraps each accepted socket with the server context it was given.
class Server {
public:
    Server(std::shared_ptr<const PskContext> context, PskConnection::Limits limits = {}) {
        // Port 0 lets the system choose a free port, which port() then reports. The callback runs
        // after the constructor has returned, so it holds context and limits by value; it also
        // holds this, so a Server must stay where it was built.
        const auto error = listener_.listen(QHostAddress::LocalHost, 0, [this, context, limits](QTcpSocket* socket) {
            auto end = std::make_unique<End>();
            end->connection = std::make_unique<PskConnection>(context, socket, end->handlers(), limits);
            // When the vector grows only the pointers move; the End that the handlers point to
            // stays in place.
            ends.push_back(std::move(end));
        });
        // The message is evaluated only when the check fails, which is just when error holds a
        // value.
        EXPECT_FALSE(error) << error->toStdString();
    }
    quint16 port() const { return listener_.port(); }

    std::vector<std::unique_ptr<End>> ends;

private:
    // Declared after ends and so destroyed first, while the vector its callback fills still
    // exists.
    PskListener listener_;
};

// Returns before the connection is made: connectToHost only starts it, and the PskConnection is
// given a socket that is still connecting. Callers wait for ready or closed.
std::unique_ptr<End> connectClient(const std::shared_ptr<const PskContext>& context, quint16 port) {
    auto end = std::make_unique<End>();
    auto* socket = new QTcpSocket;
    socket->connectToHost(QHostAddress::LocalHost, port);
    end->connection = std::make_unique<PskConnection>(context, socket, end->handlers());
    return end;
}

TEST(PskTlsTest, OnlyAKeyOfExactly32BytesAndANamedIdentityMakeAContext) {
    struct Case {
        qsizetype keyBytes;
        QByteArray identity;
        bool made;
    };
    // 31 and 33 lie on either side of the accepted length, so a key is neither padded nor cut to
    // fit.
    const std::vector<Case> cases{
        {31, kIdentity, false}, {32, kIdentity, true}, {33, kIdentity, false}, {0, kIdentity, false}, {32, {}, false}};
    for (const Case& c : cases) {
        for (const auto role : {PskContext::Role::Server, PskContext::Role::Client})
            EXPECT_EQ(PskContext::make(role, c.identity, QByteArray(c.keyBytes, 'k')) != nullptr, c.made)
                << c.keyBytes << " bytes, identity '" << c.identity.toStdString() << "'";
    }
}

// A listener on every interface takes a client of the loopback address; a port that another
// listener holds is refused with a reason.
TEST(PskTlsTest, AListenerOnEveryInterfaceTakesALoopbackClientAndAPortInUseIsRefused) {
    PskListener everywhere;
    int accepted = 0;
    const auto error = everywhere.listen(QHostAddress::Any, 0, [&](QTcpSocket* socket) {
        ++accepted;
        // Nothing wraps the socket here, so the callback disposes of it, put off until control is
        // back in the event loop.
        socket->deleteLater();
    });
    ASSERT_FALSE(error) << error->toStdString();
    ASSERT_TRUE(everywhere.isListening());
    ASSERT_NE(everywhere.port(), 0);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, everywhere.port());
    ASSERT_TRUE(waitFor([&] { return accepted == 1; }, 20000));

    // The first listener holds the port on every interface, loopback included, so a bind to
    // LocalHost alone still collides with it.
    PskListener second;
    const auto refused =
        second.listen(QHostAddress::LocalHost, everywhere.port(), [](QTcpSocket* socket) { socket->deleteLater(); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->isEmpty());
    EXPECT_FALSE(second.isListening());
    EXPECT_EQ(second.port(), 0);

    everywhere.close();
    EXPECT_FALSE(everywhere.isListening());
    EXPECT_EQ(everywhere.port(), 0);
}

TEST(PskTlsTest, PeersWithTheSameKeyExchangeBytesBothWays) {
    Server server(PskContext::make(PskContext::Role::Server, kIdentity, kKey));
    auto client = connectClient(PskContext::make(PskContext::Role::Client, kIdentity, kKey), server.port());
    // The server's End exists only once the listener has accepted, so the size is tested before
    // ends[0] is read.
    ASSERT_TRUE(waitFor([&] { return client->ready && server.ends.size() == 1 && server.ends[0]->ready; }, 20000));

    const QByteArray big(100000, 'b'); // more than one TLS record
    ASSERT_TRUE(client->connection->write(big));
    ASSERT_TRUE(server.ends[0]->connection->write("pong"));
    // A TLS record carries at most 16384 bytes of plaintext, so 100000 bytes need at least seven
    // and may arrive in pieces. The wait is for the full count; the content is compared after it.
    ASSERT_TRUE(
        waitFor([&] { return server.ends[0]->received.size() == big.size() && client->received == "pong"; }, 20000));
    EXPECT_EQ(server.ends[0]->received, big);

    // The closing end has its reason by the time close() returns, so it is checked without a wait;
    // the peer learns of it through the event loop.
    client->connection->close();
    EXPECT_EQ(client->closed, CloseReason::Local);
    ASSERT_TRUE(waitFor([&] { return server.ends[0]->closed.has_value(); }, 20000));
    EXPECT_EQ(server.ends[0]->closed, CloseReason::PeerClosed);
}

// A socket handed over after Qt read from it: the bytes it holds are the start of the handshake.
TEST(PskTlsTest, ASocketHandedOverWithBytesAlreadyReadCompletesItsHandshake) {
    // A plain QTcpServer lets the test hold the accepted socket back until data has arrived, where
    // PskListener would pass it straight to a callback.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    auto client = connectClient(PskContext::make(PskContext::Role::Client, kIdentity, kKey), listener.serverPort());
    ASSERT_TRUE(waitFor([&] { return listener.hasPendingConnections(); }, 20000));
    QTcpSocket* socket = listener.nextPendingConnection();
    // Bytes available here have already left the system's buffer for the socket object's own, so a
    // reader of the bare descriptor would miss them.
    ASSERT_TRUE(waitFor([&] { return socket->bytesAvailable() > 0; }, 20000));

    End server;
    server.connection = std::make_unique<PskConnection>(PskContext::make(PskContext::Role::Server, kIdentity, kKey),
                                                        socket, server.handlers());
    // A close on either side ends the wait too, so a failed handshake shows in the next check at
    // once and not after 20 seconds.
    ASSERT_TRUE(waitFor([&] { return (client->ready && server.ready) || client->closed || server.closed; }, 20000));
    EXPECT_TRUE(client->ready && server.ready);
    ASSERT_TRUE(client->connection->write("ping"));
    ASSERT_TRUE(waitFor([&] { return server.received == "ping"; }, 20000));
}

// What the socket cannot take at once waits in order for the peer to read it, up to its bound: a
// peer that stops reading past it is dropped. Written in one go, with the event loop (and so the
// reading end) held still meanwhile.
TEST(PskTlsTest, BytesTheSocketCannotTakeWaitInOrderUpToTheBoundAndAPeerThatStopsReadingIsDropped) {
    struct Case {
        qint64 bound;
        bool dropped;
    };
    // The loop offers at most 256 chunks of 64 KiB, 16 MiB in all. That is well over the 1 MiB
    // bound even after the socket buffers take their share, and cannot reach the 64 MiB one.
    for (const Case c : {Case{1 << 20, true}, Case{qint64(64) << 20, false}}) {
        PskConnection::Limits limits;
        limits.maxQueuedBytes = c.bound;
        Server server(PskContext::make(PskContext::Role::Server, kIdentity, kKey), limits);
        auto client = connectClient(PskContext::make(PskContext::Role::Client, kIdentity, kKey), server.port());
        ASSERT_TRUE(waitFor([&] { return client->ready && server.ends.size() == 1 && server.ends[0]->ready; }, 20000));
        PskConnection& writer = *server.ends[0]->connection;

        // 16 MiB: more than the loopback's socket buffers hold, with nobody reading.
        QByteArray sent;
        bool refused = false;
        for (int i = 0; i < 256 && !refused; ++i) {
            // Neighbouring chunks carry different letters (chunk 25 is all 'z', chunk 26 'a'
            // again), so a lost chunk or two swapped neighbours would show in the comparison.
            const QByteArray chunk(64 * 1024, char('a' + i % 26));
            if (writer.write(chunk))
                sent += chunk;
            else
                refused = true;
        }
        EXPECT_EQ(refused, c.dropped) << c.bound;
        if (c.dropped) {
            // The refused write has already closed this end when it returns; the client finds out
            // only once the event loop runs again.
            EXPECT_EQ(server.ends[0]->closed, CloseReason::WriteOverflow);
            ASSERT_TRUE(waitFor([&] { return client->closed.has_value(); }, 20000));
            continue;
        }
        EXPECT_GT(writer.queuedBytes(), 0) << "some of it waited for the socket";
        // With >= a surplus byte ends the wait as well and is then caught by the comparison.
        ASSERT_TRUE(waitFor([&] { return client->received.size() >= sent.size(); }, 60000));
        EXPECT_TRUE(client->received == sent);
        EXPECT_EQ(writer.queuedBytes(), 0);
        EXPECT_FALSE(server.ends[0]->closed.has_value());
    }
}

TEST(PskTlsTest, AWrongKeyOrIdentityFailsTheHandshakeAndNothingReachesTheHandlers) {
    struct Case {
        const char* what;
        QByteArray identity;
        QByteArray key;
    };
    QByteArray otherKey = kKey;
    // Writing through the index detaches the copy from the data it shares with kKey, which keeps
    // its value. Only the last of the 32 bytes differs.
    otherKey[31] = '\x5b';
    const std::vector<Case> cases{{"one byte of the key differs", kIdentity, otherKey},
                                  {"another identity", QByteArrayLiteral("someone"), kKey}};
    for (const Case& c : cases) {
        Server server(PskContext::make(PskContext::Role::Server, kIdentity, kKey));
        auto client = connectClient(PskContext::make(PskContext::Role::Client, c.identity, c.key), server.port());
        ASSERT_TRUE(waitFor([&] { return client->closed && server.ends.size() == 1 && server.ends[0]->closed; }, 20000))
            << c.what;
        EXPECT_EQ(client->closed, CloseReason::HandshakeFailed) << c.what;
        EXPECT_EQ(server.ends[0]->closed, CloseReason::HandshakeFailed) << c.what;
        EXPECT_FALSE(server.ends[0]->ready || client->ready) << c.what;
        EXPECT_FALSE(client->connection->write("x")) << c.what;
    }
}

TEST(PskTlsTest, APeerThatIsNotTlsOrSaysNothingIsDropped) {
    PskConnection::Limits limits;
    limits.handshakeTimeout = std::chrono::milliseconds(300);
    Server server(PskContext::make(PskContext::Role::Server, kIdentity, kKey), limits);

    QTcpSocket garbage;
    garbage.connectToHost(QHostAddress::LocalHost, server.port());
    // The system completes the connection before the listener accepts it, so this blocking wait
    // succeeds without the event loop.
    ASSERT_TRUE(garbage.waitForConnected(10000));
    garbage.write(QByteArray(600, '\x16') + "GET / HTTP/1.0\r\n\r\n");
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, server.port());
    ASSERT_TRUE(silent.waitForConnected(10000));

    ASSERT_TRUE(
        waitFor([&] { return server.ends.size() == 2 && server.ends[0]->closed && server.ends[1]->closed; }, 20000));
    // The order in which the two sockets were accepted is not relied on: each reason only has to
    // occur at one of the ends.
    std::vector<CloseReason> reasons{*server.ends[0]->closed, *server.ends[1]->closed};
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), CloseReason::HandshakeFailed), reasons.end());
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), CloseReason::HandshakeTimedOut), reasons.end());
    for (const auto& end : server.ends)
        EXPECT_TRUE(!end->ready && end->received.isEmpty());
}

} // namespace
