#include "core/sync/LocalSyncTransport.h"

#include "core/sync/LocalSyncFrames.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/discovery/ServiceDiscovery.h"
#include "platform/tls/PskTls.h"
#include "tests/core/services/LogCapture.h"
#include "tests/core/sync/ForgedFirst.h"
#include "tests/core/sync/ReopeningCrowd.h"
#include "tools/harness/EventLoopWait.h"

#include <QJsonDocument>
#include <QNetworkInterface>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <iostream>
#include <random>

// The local-network transport between real sockets on the loopback address, through a loopback
// registry of the test's own, and against OpenSSL's own client.

namespace {

using devicesync::LocalSyncTransport;
using harness::waitFor;
using platform::tls::PskConnection;
using platform::tls::PskContext;

const QByteArray kKey = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

class RecordedCommands final : public devicesync::RemoteCommands {
public:
    void apply(const SharedBatteryState& command, devicesync::Source source) override {
        EXPECT_EQ(source, devicesync::Source::LocalNetwork);
        received.push_back(command);
    }
    std::vector<SharedBatteryState> received;
};

// One Mac's transport with its key and what its peers sent it.
struct Mac {
    Mac(platform::discovery::ServiceDiscovery& discovery, std::optional<QByteArray> key,
        std::chrono::milliseconds handshakeTimeout = std::chrono::milliseconds(10000)) {
        LocalSyncTransport::Collaborators c;
        c.scheduler = &platform::Scheduler::shared();
        c.discovery = &discovery;
        c.fetchKey = [key](auto answer) { answer(key); };
        c.commands = &commands;
        c.handshakeTimeout = handshakeTimeout;
        transport = std::make_unique<LocalSyncTransport>(c);
        transport->setStateHandler(
            [this](const devicesync::frames::ObjectView& state) { states.push_back(state.toObject()); });
    }
    RecordedCommands commands;
    std::vector<QJsonObject> states;
    std::unique_ptr<LocalSyncTransport> transport;
};

RemoteCommand limitCommand(double limit, const QString& target) {
    RemoteCommand command;
    command.limit = limit;
    command.targetDeviceID = target;
    command.timestamp = *contract::dates::fromSecondsSince1970(1800000000);
    return command;
}

// The same as the dictionary a peer's frame holds.
RemoteCommandDictionary limitDictionary(double limit, const QString& target) {
    return *SharedBatteryState::localSyncCommandDictionary(limitCommand(limit, target));
}

// A client of the test's own with the right key, speaking raw frames (or anything else).
struct RawPeer {
    explicit RawPeer(quint16 port, QByteArray key = kKey) {
        auto* socket = new QTcpSocket;
        socket->connectToHost(QHostAddress::LocalHost, port);
        connection = std::make_unique<PskConnection>(
            PskContext::make(PskContext::Role::Client, LocalSyncTransport::kPskIdentity, key), socket,
            PskConnection::Handlers{[this] { ready = true; }, [this](QByteArrayView b) { received.append(b); },
                                    [this](PskConnection::CloseReason) { closed = true; }});
    }
    std::unique_ptr<PskConnection> connection;
    bool ready = false;
    bool closed = false;
    QByteArray received;
};

class LocalSyncTransportTest : public ::testing::Test {
protected:
    QTemporaryDir folder;
    std::unique_ptr<platform::discovery::ServiceDiscovery> registry =
        platform::discovery::makeLoopbackRegistry(folder.path());

    std::vector<platform::discovery::ServiceEntry> published() {
        std::vector<platform::discovery::ServiceEntry> seen;
        bool reported = false;
        auto browse = registry->browse(LocalSyncTransport::kServiceType, [&](const auto& entries) {
            seen = entries;
            reported = true;
        });
        waitFor([&] { return reported; }, 10000);
        return seen;
    }
};

TEST_F(LocalSyncTransportTest, OnlyA32ByteKeyOpensTheListenerWhichPublishesTheDeviceID) {
    struct Case {
        std::optional<qsizetype> keyBytes;
        bool listens;
    };
    for (const Case& c : std::vector<Case>{{31, false}, {32, true}, {33, false}, {std::nullopt, false}}) {
        Mac mac(*registry, c.keyBytes ? std::optional<QByteArray>(QByteArray(*c.keyBytes, 'k')) : std::nullopt);
        mac.transport->startListening(QStringLiteral("MAC-B"));
        EXPECT_EQ(mac.transport->isListening(), c.listens) << (c.keyBytes ? *c.keyBytes : -1) << " bytes";
        const auto entries = published();
        ASSERT_EQ(entries.size(), c.listens ? 1u : 0u);
        if (c.listens) {
            EXPECT_EQ(entries[0].port, mac.transport->listeningPort());
            EXPECT_EQ(entries[0].txt.value(LocalSyncTransport::kDeviceIDTxtKey), QStringLiteral("MAC-B"));
        }
    }
}

TEST_F(LocalSyncTransportTest, AFindsBByItsDeviceIDAndSendsItACommandAndBsStateReachesA) {
    Mac a(*registry, kKey);
    Mac b(*registry, kKey);
    Mac other(*registry, kKey);
    b.transport->startListening(QStringLiteral("MAC-B"));
    other.transport->startListening(QStringLiteral("MAC-C"));
    EXPECT_FALSE(a.transport->send(limitCommand(70, QStringLiteral("MAC-B")))) << "no peer yet: not sent";

    a.transport->startListening(QStringLiteral("MAC-A"));
    a.transport->startBrowsing(QStringLiteral("MAC-B"));
    ASSERT_TRUE(waitFor([&] { return a.transport->isConnected() && b.transport->isConnected(); }, 20000));
    EXPECT_FALSE(other.transport->isConnected());

    ASSERT_TRUE(a.transport->send(limitCommand(70, QStringLiteral("MAC-B"))));
    ASSERT_TRUE(waitFor([&] { return !b.commands.received.empty(); }, 20000));
    EXPECT_EQ(b.commands.received[0].remoteChargeLimit, 70);
    EXPECT_EQ(b.commands.received[0].targetDeviceID, QStringLiteral("MAC-B"));

    // The state goes to every accepted peer, "type" included.
    ASSERT_TRUE(b.transport->broadcastState(R"({"percentage":55})"));
    ASSERT_TRUE(waitFor([&] { return !a.states.empty(); }, 20000));
    EXPECT_EQ(a.states[0].value(QStringLiteral("type")), QStringLiteral("state_update"));
    EXPECT_EQ(a.states[0].value(QStringLiteral("percentage")).toInt(), 55);
    EXPECT_FALSE(other.transport->broadcastState("{}")) << "no accepted peer";

    // The last peer leaving clears the flag.
    a.transport->stop();
    EXPECT_FALSE(a.transport->isConnected());
    ASSERT_TRUE(waitFor([&] { return !b.transport->isConnected(); }, 20000));
}

// An entry that names B at `port` of the loopback address.
platform::discovery::ServiceEntry forgedB(const QString& name, quint16 port) {
    platform::discovery::ServiceEntry forged;
    forged.name = name;
    forged.type = LocalSyncTransport::kServiceType;
    forged.host = QStringLiteral("127.0.0.1");
    forged.port = port;
    forged.txt.insert(LocalSyncTransport::kDeviceIDTxtKey, QStringLiteral("MAC-B"));
    return forged;
}

// Someone who announces B's id on a port of its own, without the key: it takes connections and drops
// them.
struct Impostor {
    Impostor() {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                ++attempts;
                socket->abort();
                socket->deleteLater();
            }
        });
    }
    QTcpServer server;
    int attempts = 0;
};

TEST_F(LocalSyncTransportTest, AForgedAnnouncementListedFirstDoesNotKeepAFromB) {
    Impostor impostor;
    int& attempts = impostor.attempts;
    ForgedFirst forgedFirst(*registry, {forgedB(QStringLiteral("Brenmoralix on aaa"), impostor.server.serverPort())});

    Mac a(forgedFirst, kKey);
    Mac b(*registry, kKey);
    b.transport->startListening(QStringLiteral("MAC-B"));
    a.transport->startBrowsing(QStringLiteral("MAC-B"));
    ASSERT_TRUE(waitFor([&] { return a.transport->isConnected() && b.transport->isConnected(); }, 20000))
        << attempts << " attempts on the forged entry";
    EXPECT_GE(attempts, 1) << "the forged entry, listed first, was tried first";
    EXPECT_LE(attempts, 2);
    ASSERT_TRUE(a.transport->send(limitCommand(70, QStringLiteral("MAC-B"))));
    ASSERT_TRUE(waitFor([&] { return !b.commands.received.empty(); }, 20000));
    EXPECT_EQ(b.commands.received[0].remoteChargeLimit, 70);
}

// Browse results the test hands over itself.
class Announced final : public platform::discovery::ServiceDiscovery {
public:
    std::unique_ptr<platform::discovery::Publication> publish(const QString&, quint16, const QMap<QString, QString>&,
                                                              QString*) override {
        return nullptr;
    }
    QHostAddress listenAddress() const override { return QHostAddress(QHostAddress::LocalHost); }
    std::unique_ptr<platform::discovery::Browse>
    browse(const QString&,
           std::function<void(const std::vector<platform::discovery::ServiceEntry>&)> onResults) override {
        onResults_ = std::move(onResults);
        return std::make_unique<platform::discovery::Browse>();
    }
    void announce(const std::vector<platform::discovery::ServiceEntry>& entries) { onResults_(entries); }

private:
    std::function<void(const std::vector<platform::discovery::ServiceEntry>&)> onResults_;
};

// An address that failed waits as long under the next name it is announced with, withdrawn in
// between or not, while an address that has not failed is tried at once.
TEST_F(LocalSyncTransportTest, AnAddressThatFailedWaitsUnderWhateverNameItIsAnnouncedNext) {
    platform::ManualScheduler clock;
    Announced announced;
    LocalSyncTransport::Collaborators c;
    c.scheduler = &clock;
    c.discovery = &announced;
    c.fetchKey = [](auto answer) { answer(kKey); };
    LocalSyncTransport a(c);
    a.startBrowsing(QStringLiteral("MAC-B"));
    Impostor first;
    Impostor second;
    // The transport's own turns run on the test's clock, its sockets on the event loop.
    const auto until = [&](const std::function<bool()>& condition) {
        return waitFor(
            [&] {
                clock.runUntilIdle();
                return condition();
            },
            20000);
    };

    announced.announce({forgedB(QStringLiteral("Brenmoralix on a1"), first.server.serverPort())});
    ASSERT_TRUE(until([&] { return first.attempts == 1 && clock.pendingCount() > 0; }));
    announced.announce({});
    announced.announce({forgedB(QStringLiteral("Brenmoralix on a2"), first.server.serverPort()),
                        forgedB(QStringLiteral("Brenmoralix on a3"), second.server.serverPort())});
    clock.advance(platform::seconds(1.5));
    ASSERT_TRUE(until([&] { return second.attempts == 1 && clock.pendingCount() > 0; }))
        << "the address that has not failed is tried";
    EXPECT_EQ(first.attempts, 1) << "the address that failed 1.5 s ago waits under its new name";
    clock.advance(platform::seconds(1));
    EXPECT_TRUE(until([&] { return first.attempts == 2; })) << "and is tried again once its 2 s are over";
}

// Fifty entries name B before B's own, half of them on ports that take the connection and never say a
// word, half on ports that close it at once. A's handshakes would wait a minute each: A reaches B
// all the same, long before one of them ends, and lets go of the silent ones once B proved the key.
TEST_F(LocalSyncTransportTest, FiftyForgedAnnouncementsCostNoMoreThanTheRealPeersOwnHandshake) {
    constexpr int kForged = 50;
    std::vector<std::unique_ptr<QTcpServer>> impostors;
    std::vector<platform::discovery::ServiceEntry> forged;
    int silentHeld = 0;
    int silentLetGo = 0;
    for (int i = 0; i < kForged; ++i) {
        impostors.push_back(std::make_unique<QTcpServer>());
        QTcpServer* impostor = impostors.back().get();
        ASSERT_TRUE(impostor->listen(QHostAddress::LocalHost));
        const bool silent = i % 2 == 0;
        QObject::connect(impostor, &QTcpServer::newConnection, impostor, [&, impostor, silent] {
            while (QTcpSocket* socket = impostor->nextPendingConnection()) {
                if (!silent) {
                    socket->abort();
                    socket->deleteLater();
                    continue;
                }
                ++silentHeld;
                QObject::connect(socket, &QTcpSocket::disconnected, [&] { ++silentLetGo; });
            }
        });
        forged.push_back(
            forgedB(QStringLiteral("Brenmoralix on a%1").arg(i, 2, 10, QLatin1Char('0')), impostor->serverPort()));
    }
    ForgedFirst forgedFirst(*registry, forged);

    Mac a(forgedFirst, kKey, std::chrono::milliseconds(60000));
    Mac b(*registry, kKey);
    b.transport->startListening(QStringLiteral("MAC-B"));
    a.transport->startBrowsing(QStringLiteral("MAC-B"));
    ASSERT_TRUE(waitFor([&] { return a.transport->isConnected() && b.transport->isConnected(); }, 30000))
        << silentHeld << " silent connections held";
    ASSERT_TRUE(a.transport->send(limitCommand(70, QStringLiteral("MAC-B"))));
    ASSERT_TRUE(waitFor([&] { return !b.commands.received.empty(); }, 20000));
    EXPECT_EQ(b.commands.received[0].remoteChargeLimit, 70);
    EXPECT_TRUE(waitFor([&] { return silentHeld > 0 && silentLetGo == silentHeld; }, 20000))
        << silentLetGo << " of " << silentHeld << " silent connections closed";
}

TEST_F(LocalSyncTransportTest, BadFramesCloseOnlyTheirConnectionAndAreNeverApplied) {
    Mac b(*registry, kKey);
    b.transport->startListening(QStringLiteral("MAC-B"));
    ASSERT_TRUE(b.transport->isListening());
    const quint16 port = b.transport->listeningPort();

    std::mt19937 random(38);
    QByteArray noise(4096, '\0');
    for (char& byte : noise)
        byte = char(random());
    noise[0] = '\x7f'; // a length far above the bound
    const QByteArray good = devicesync::frames::encode(QJsonDocument(limitDictionary(70, "MAC-B")).toJson());
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    const std::vector<Case> cases{
        {"random bytes", noise},
        {"a zero length", QByteArray(4, '\0') + good},
        {"a length of 65537", QByteArray::fromHex("00010001") + QByteArray(65537, '{')},
    };
    RawPeer steady(port);
    ASSERT_TRUE(waitFor([&] { return steady.ready; }, 20000));
    for (const Case& c : cases) {
        RawPeer bad(port);
        ASSERT_TRUE(waitFor([&] { return bad.ready; }, 20000)) << c.what;
        bad.connection->write(c.bytes);
        EXPECT_TRUE(waitFor([&] { return bad.closed; }, 20000)) << c.what;
    }
    // A body that is not a JSON object is dropped, and the next frame is still read.
    ASSERT_TRUE(
        steady.connection->write(devicesync::frames::encode("[1,2]") + devicesync::frames::encode("nope") + good));
    ASSERT_TRUE(waitFor([&] { return b.commands.received.size() == 1; }, 20000));
    EXPECT_FALSE(steady.closed);
    EXPECT_EQ(b.commands.received[0].remoteChargeLimit, 70);
}

// A message is a state when its "type" is "state_update" and a command otherwise, whether its text is
// read straight (plain, UTF-8 too) or by Qt's parser (an escape, an exponent); a state reaches the
// handler with every member Qt's parser finds in it, its type among them.
TEST_F(LocalSyncTransportTest, EachMessageGoesToTheStateHandlerOrTheCommandsByItsType) {
    Mac b(*registry, kKey);
    b.transport->startListening(QStringLiteral("MAC-B"));
    const QByteArray command = QJsonDocument(limitDictionary(70, "MAC-B")).toJson(QJsonDocument::Compact);
    const std::vector<QByteArray> states{
        "{\"type\":\"state_update\",\"deviceName\":\"Ada\xe2\x80\x99s MacBook Pro\",\"percentage\":71,"
        "\"isCharging\":true}",
        R"({"deviceName":"A\"B","percentage":1e2,"type":"state_update"})",
    };
    const std::vector<QByteArray> commands{
        QByteArray(command).replace("\"remoteChargeLimit\"", "\"type\":\"state\",\"remoteChargeLimit\""),
        QByteArray(command).replace("70", "7e1"),
    };
    RawPeer peer(b.transport->listeningPort());
    ASSERT_TRUE(waitFor([&] { return peer.ready; }, 20000));
    QByteArray frames;
    for (const auto& body : states)
        frames += devicesync::frames::encode(body);
    for (const auto& body : commands)
        frames += devicesync::frames::encode(body);
    ASSERT_TRUE(peer.connection->write(frames));
    ASSERT_TRUE(waitFor([&] { return b.states.size() == 2 && b.commands.received.size() == 2; }, 20000));
    for (size_t i = 0; i < states.size(); ++i)
        EXPECT_EQ(b.states[i], QJsonDocument::fromJson(states[i]).object()) << states[i].constData();
    for (const auto& received : b.commands.received) {
        EXPECT_EQ(received.remoteChargeLimit, 70);
        EXPECT_EQ(received.targetDeviceID, QStringLiteral("MAC-B"));
    }
}

TEST_F(LocalSyncTransportTest, AGoodPeerIsServedWhileACrowdWithoutTheKeyHoldsItsSockets) {
    // Handshakes would last a minute: whatever the crowd holds, it holds for the whole test.
    Mac b(*registry, kKey, std::chrono::milliseconds(60000));
    b.transport->startListening(QStringLiteral("MAC-B"));
    const quint16 port = b.transport->listeningPort();

    // A peer that sends its frame a byte at a time, one a second.
    RawPeer slow(port);
    ASSERT_TRUE(waitFor([&] { return slow.ready && b.transport->acceptedPeerCount() == 1; }, 20000));
    const QByteArray slowFrame = devicesync::frames::encode(QJsonDocument(limitDictionary(60, "MAC-B")).toJson());
    int sent = 0;
    QTimer trickle;
    QObject::connect(&trickle, &QTimer::timeout, [&] { slow.connection->write(slowFrame.mid(sent++, 1)); });
    trickle.start(1000);

    // A hundred connections from ten other addresses that never speak and never let go.
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    for (int i = 0; i < 100; ++i) {
        crowd.push_back(std::make_unique<QTcpSocket>());
        crowd.back()->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i % 10)));
        crowd.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    const auto held = [&] {
        return std::count_if(crowd.begin(), crowd.end(),
                             [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
    };
    const auto dropped = [&] {
        return std::count_if(crowd.begin(), crowd.end(),
                             [](const auto& s) { return s->state() == QAbstractSocket::UnconnectedState; });
    };
    // The listener has seen them all once all but a handful are dropped.
    ASSERT_TRUE(waitFor([&] { return dropped() >= 100 - LocalSyncTransport::kMaxHandshakes; }, 30000))
        << dropped() << " dropped";
    EXPECT_LE(b.transport->pendingHandshakeCount(), LocalSyncTransport::kMaxHandshakes);

    // While the crowd holds what it got, a peer with the key connects, trying again as the browser
    // side does while the crowd's places are in their first second, and is served.
    std::unique_ptr<RawPeer> quickTry;
    ASSERT_TRUE(waitFor(
        [&] {
            if (quickTry && quickTry->ready)
                return true;
            if (!quickTry || quickTry->closed)
                quickTry = std::make_unique<RawPeer>(port);
            return false;
        },
        20000))
        << "refused while " << held() << " keyless sockets were held";
    RawPeer& quick = *quickTry;
    EXPECT_GE(held(), LocalSyncTransport::kMaxHandshakes - 1) << "the crowd still holds its sockets";
    quick.connection->write(devicesync::frames::encode(QJsonDocument(limitDictionary(70, "MAC-B")).toJson()));
    ASSERT_TRUE(waitFor([&] { return !b.commands.received.empty(); }, 20000));
    EXPECT_EQ(b.commands.received[0].remoteChargeLimit, 70);
    EXPECT_EQ(b.transport->acceptedPeerCount(), 2);
    EXPECT_FALSE(slow.closed);
    EXPECT_LT(sent, slowFrame.size());
}

// A link of `delay` each way to `port` of the loopback address, as a peer on another Mac of the LAN
// has: the listener sees its connections come from the loopback address at once, and its bytes a
// little later. It runs on a thread of its own.
class SlowLink {
public:
    SlowLink(quint16 port, std::chrono::milliseconds delay) {
        thread_.reset(QThread::create([this, port, delay] {
            QTcpServer server;
            server.listen(QHostAddress::LocalHost);
            QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, port, delay] {
                // Both sockets of a connection stay until the link goes, so that what is on its way
                // still arrives.
                while (QTcpSocket* near = server.nextPendingConnection()) {
                    auto* far = new QTcpSocket(near);
                    // Each side's bytes, and its end, reach the other side `delay` later, in order.
                    const auto forward = [delay](QTcpSocket* from, QTcpSocket* to) {
                        QObject::connect(from, &QTcpSocket::readyRead, to, [from, to, delay] {
                            QTimer::singleShot(delay, to, [to, bytes = from->readAll()] { to->write(bytes); });
                        });
                        QObject::connect(from, &QTcpSocket::disconnected, to, [to, delay] {
                            QTimer::singleShot(delay, to, [to] { to->disconnectFromHost(); });
                        });
                    };
                    forward(near, far);
                    forward(far, near);
                    QObject::connect(far, &QTcpSocket::errorOccurred, near, [near] { near->abort(); });
                    far->connectToHost(QHostAddress::LocalHost, port);
                }
            });
            port_ = server.serverPort();
            // Ends with quit() on the thread, which ends every event loop that runs on it.
            QEventLoop loop;
            loop.exec();
        }));
        thread_->start();
        waitFor([this] { return port_ != 0; }, 20000);
    }
    ~SlowLink() {
        thread_->quit();
        thread_->wait();
    }
    quint16 port() const { return port_; }

private:
    std::unique_ptr<QThread> thread_;
    std::atomic<quint16> port_{0};
};

class CrowdThatReopens : public LocalSyncTransportTest, public ::testing::WithParamInterface<int> {};

// The crowd holds every place of the handshakes' budget and takes each one back the moment it is
// closed; a peer with the key across a link of a few milliseconds tries every 2 s, as the browser
// side does, and gets in.
TEST_P(CrowdThatReopens, NeverKeepsThePeerWithTheKeyOut) {
    Mac b(*registry, kKey, std::chrono::milliseconds(3000));
    b.transport->startListening(QStringLiteral("MAC-B"));
    const quint16 port = b.transport->listeningPort();
    // Two from each address from 127.0.0.2 on.
    std::vector<QHostAddress> sources;
    for (int i = 0; i < GetParam(); ++i)
        sources.emplace_back(QStringLiteral("127.0.0.%1").arg(2 + i / 2));
    ReopeningCrowd crowd(QHostAddress::LocalHost, port, sources);
    ASSERT_TRUE(waitFor(
        [&] {
            return b.transport->pendingHandshakeCount() == std::min(GetParam(), LocalSyncTransport::kMaxHandshakes);
        },
        20000));

    SlowLink link(port, std::chrono::milliseconds(5));
    constexpr int kTries = 8;
    int served = 0;
    QString outcomes;
    for (int i = 0; i < kTries; ++i) {
        QElapsedTimer clock;
        clock.start();
        RawPeer peer(link.port());
        ASSERT_TRUE(waitFor([&] { return peer.ready || peer.closed; }, 20000));
        const bool in = peer.ready && !peer.closed;
        served += in ? 1 : 0;
        outcomes += in ? u'+' : u'-';
        peer.connection->close();
        waitFor([&] { return clock.elapsed() >= 2000; }, 10000);
    }
    std::cout << GetParam() << " silent sockets (" << crowd.opened() << " opened): " << outcomes.toStdString() << "\n";
    EXPECT_GE(served, kTries - 2) << outcomes.toStdString();
}

INSTANTIATE_TEST_SUITE_P(LocalSyncTransportTest, CrowdThatReopens, ::testing::Values(8, 12, 16, 64));

TEST_F(LocalSyncTransportTest, OnlyEightPeersWithTheKeyAreHeldAndOneAddressGetsTwoHandshakes) {
    Mac b(*registry, kKey, std::chrono::milliseconds(60000));
    b.transport->startListening(QStringLiteral("MAC-B"));
    const quint16 port = b.transport->listeningPort();

    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < LocalSyncTransport::kMaxPeers + 2; ++i) {
        peers.push_back(std::make_unique<RawPeer>(port));
        ASSERT_TRUE(waitFor([&] { return peers.back()->ready || peers.back()->closed; }, 20000));
    }
    EXPECT_EQ(b.transport->acceptedPeerCount(), LocalSyncTransport::kMaxPeers);
    EXPECT_EQ(std::count_if(peers.begin(), peers.end(), [](const auto& p) { return p->ready && !p->closed; }),
              LocalSyncTransport::kMaxPeers);
    peers.clear();
    ASSERT_TRUE(waitFor([&] { return b.transport->acceptedPeerCount() == 0; }, 20000));

    // Silent sockets from one address: two handshakes wait, the others are refused at once.
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 5; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->bind(QHostAddress(QStringLiteral("127.0.0.2")));
        silent.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    const auto dropped = [&] {
        return std::count_if(silent.begin(), silent.end(),
                             [](const auto& s) { return s->state() == QAbstractSocket::UnconnectedState; });
    };
    ASSERT_TRUE(waitFor([&] { return dropped() == 5 - LocalSyncTransport::kMaxHandshakesPerAddress; }, 20000));
    EXPECT_EQ(b.transport->pendingHandshakeCount(), LocalSyncTransport::kMaxHandshakesPerAddress);
}

TEST_F(LocalSyncTransportTest, WithTheLoopbackRegistryItListensOnLoopbackOnly) {
    Mac b(*registry, kKey);
    b.transport->startListening(QStringLiteral("MAC-B"));
    ASSERT_TRUE(b.transport->isListening());
    EXPECT_TRUE(b.transport->listeningAddress().isLoopback())
        << b.transport->listeningAddress().toString().toStdString();
    // Nothing answers on this machine's other addresses.
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.isLoopback() || address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        QTcpSocket socket;
        socket.connectToHost(address, b.transport->listeningPort());
        EXPECT_FALSE(socket.waitForConnected(10000)) << address.toString().toStdString();
    }
}

TEST_F(LocalSyncTransportTest, AListenerThatCannotListenTriesAgainWithAWaitThatDoublesUpToAMinute) {
    platform::ManualScheduler scheduler;
    LogCapture log;
    LocalSyncTransport::Collaborators c;
    c.scheduler = &scheduler;
    c.discovery = registry.get();
    c.fetchKey = [](auto answer) { answer(kKey); };
    // An address of no interface of this machine: every attempt to listen fails.
    c.listenAddress = QHostAddress(QStringLiteral("192.0.2.1"));
    LocalSyncTransport transport(c);
    transport.startListening(QStringLiteral("MAC-B"));
    const auto attempts = [&] { return log.captured().filter(QStringLiteral("failed to start listener")).size(); };
    EXPECT_EQ(attempts(), 1);
    struct Step {
        double seconds; // since the step before
        qsizetype attempts;
    };
    // Waits of 1, 2, 4, 8, 16, 32, then 60 s.
    for (const Step step : {Step{0.9, 1}, Step{0.1, 2}, Step{1.9, 2}, Step{0.1, 3}, Step{4, 4}, Step{8, 5}, Step{16, 6},
                            Step{32, 7}, Step{60, 8}, Step{60, 9}}) {
        scheduler.advance(platform::seconds(step.seconds));
        EXPECT_EQ(attempts(), step.attempts) << "after a further " << step.seconds << " s";
    }
    EXPECT_FALSE(transport.isListening());
    transport.stop();
    scheduler.advance(std::chrono::minutes(5));
    EXPECT_EQ(attempts(), 9) << "a stopped transport does not try again";
}

// OpenSSL's own client with the key as hex: with a wrong key its handshake fails and nothing reaches
// the handlers; with the right one it receives the state frames and its command is taken.
class OpenSslClient {
public:
    OpenSslClient(quint16 port, const QByteArray& key) {
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start(QStringLiteral("openssl"),
                       {QStringLiteral("s_client"), QStringLiteral("-connect"),
                        QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-tls1_3"),
                        QStringLiteral("-ciphersuites"), QStringLiteral("TLS_AES_128_GCM_SHA256"),
                        QStringLiteral("-psk"), QString::fromLatin1(key.toHex()), QStringLiteral("-psk_identity"),
                        QString::fromLatin1(LocalSyncTransport::kPskIdentity), QStringLiteral("-quiet"),
                        QStringLiteral("-nocommands")});
    }
    ~OpenSslClient() {
        process_.kill();
        process_.waitForFinished(10000);
    }
    QProcess& process() { return process_; }
    QByteArray received;

private:
    QProcess process_;
};

TEST_F(LocalSyncTransportTest, OpenSslsOwnClientNeedsTheKeyToSendOrReceiveFrames) {
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        GTEST_SKIP() << "no openssl program";
    Mac b(*registry, kKey);
    b.transport->startListening(QStringLiteral("MAC-B"));
    const quint16 port = b.transport->listeningPort();

    {
        OpenSslClient right(port, kKey);
        ASSERT_TRUE(right.process().waitForStarted(10000));
        ASSERT_TRUE(waitFor([&] { return b.transport->isConnected(); }, 20000));
        ASSERT_TRUE(b.transport->broadcastState(R"({"percentage":42})"));
        std::vector<QByteArray> bodies;
        devicesync::frames::Reader reader;
        ASSERT_TRUE(waitFor(
            [&] {
                reader.take(right.process().readAllStandardOutput(), bodies);
                return !bodies.empty();
            },
            20000));
        const QJsonObject state = QJsonDocument::fromJson(bodies[0]).object();
        EXPECT_EQ(state.value(QStringLiteral("type")), QStringLiteral("state_update"));
        EXPECT_EQ(state.value(QStringLiteral("percentage")).toInt(), 42);

        right.process().write(devicesync::frames::encode(QJsonDocument(limitDictionary(70, "MAC-B")).toJson()));
        ASSERT_TRUE(waitFor([&] { return !b.commands.received.empty(); }, 20000));
        EXPECT_EQ(b.commands.received[0].remoteChargeLimit, 70);
    }
    // The wrong key last: its address is then refused for a while, as any that failed to prove it.
    ASSERT_TRUE(waitFor([&] { return !b.transport->isConnected(); }, 20000));
    QByteArray wrongKey = kKey;
    wrongKey[0] = '\x01';
    {
        OpenSslClient wrong(port, wrongKey);
        ASSERT_TRUE(wrong.process().waitForStarted(10000));
        wrong.process().write(devicesync::frames::encode(QJsonDocument(limitDictionary(50, "MAC-B")).toJson()));
        ASSERT_TRUE(waitFor([&] { return wrong.process().state() == QProcess::NotRunning; }, 20000));
        EXPECT_NE(wrong.process().exitCode(), 0);
        EXPECT_FALSE(b.transport->isConnected());
        EXPECT_EQ(b.commands.received.size(), 1u);
    }
}

// A command's frame, written straight from the command, is the frame of the text Qt's writer makes of
// its dictionary, byte for byte; one with a number that is not finite has none, as it has no
// dictionary. Every member of the request is filled in by its type, so a row added to the table is
// covered without this test being told of it.
// A value for each member of a request by its type, each other than the one before.
struct RequestFiller {
    int n = 0;
    void operator()(double& v) { v = ++n % 3 == 0 ? -0.0 : 12.5 * ++n + 1e-7; }
    void operator()(bool& v) { v = ++n % 2 == 0; }
    void operator()(contract::dates::Date& v) { v = *contract::dates::fromSecondsSince1970(1800000000.375 + ++n); }
    void operator()(QString& v) { v = QStringLiteral("Ada’s \"Mac\"\n\\ \u0001 😀 ") + QString::number(++n); }
    template <class T> void operator()(std::optional<T>& v) { (*this)(v.emplace()); }
};

TEST(CommandFrame, IsTheFrameOfTheTextQtWritesOfTheCommandsDictionary) {
    RemoteCommand every;
    RequestFiller fill;
    contract::shared::forEachRequestField([&fill](const QString&, auto& member) { fill(member); }, every);
    RemoteCommand fewest{
        .limit = 80, .mode = false, .timestamp = *contract::dates::fromSecondsSince1970(1765701296.25)};
    RemoteCommand whole = fewest;
    whole.limit = 9007199254740993.0; // above 2^53: no longer written as an integer
    whole.hysteresis = 3;
    whole.targetDeviceID = QString();

    for (const RemoteCommand& command : {every, fewest, whole}) {
        const auto dictionary = SharedBatteryState::localSyncCommandDictionary(command);
        ASSERT_TRUE(dictionary);
        const QByteArray qtText = QJsonDocument(*dictionary).toJson(QJsonDocument::Compact);
        EXPECT_EQ(LocalSyncTransport::commandFrame(command), devicesync::frames::encode(qtText)) << qtText.constData();
    }
    qsizetype rows = 0;
    contract::shared::forEachRequestField([&rows](const QString&, const auto&) { ++rows; }, every);
    EXPECT_EQ(SharedBatteryState::localSyncCommandDictionary(every)->size(), rows) << "every member was given";

    for (const double bad : {qQNaN(), qInf(), -qInf()}) {
        RemoteCommand limit = fewest;
        limit.limit = bad;
        RemoteCommand lowBattery = fewest;
        lowBattery.lowBatteryLimit = bad;
        EXPECT_FALSE(LocalSyncTransport::commandFrame(limit));
        EXPECT_FALSE(LocalSyncTransport::commandFrame(lowBattery));
    }
}

} // namespace
