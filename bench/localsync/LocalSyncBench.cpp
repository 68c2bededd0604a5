// The local-network transport's speed: a command's round trip over TLS with the shared key on the
// loopback address (p50 and p99), from this process's transport to a peer process's transport, which
// answers each command with a state update; beside it, in the same run, a minimal C pair doing the
// same exchange of the same bytes with OpenSSL directly, and the same pair over plain TCP. Also the
// handshake's cost, ours beside the C pair's, and the heap of one idle peer on the listening side.
//
//   bench_localsync [ROUND_TRIPS]          (the peer runs as "bench_localsync peer FOLDER")

#include "core/sync/LocalSyncFrames.h"
#include "core/sync/LocalSyncTransport.h"
#include "platform/discovery/ServiceDiscovery.h"
#include "platform/tls/PskTls.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <vector>

namespace {

using devicesync::LocalSyncTransport;

const QByteArray kKey = QByteArray::fromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
const QString kPeerID = QStringLiteral("BENCH-B");

// The local state payload's thirteen keys, as a Mac answers.
QJsonObject stateAnswer() {
    return {{QStringLiteral("deviceID"), QStringLiteral("6F1C2D3E-0000-4A4A-8B8B-0123456789AB")},
            {QStringLiteral("deviceName"), QStringLiteral("Ada’s MacBook Pro")},
            {QStringLiteral("percentage"), 71.0},
            {QStringLiteral("isCharging"), true},
            {QStringLiteral("powerSource"), QStringLiteral("AC")},
            {QStringLiteral("timeToFull"), 34},
            {QStringLiteral("timeToEmpty"), -1},
            {QStringLiteral("chargeLimit"), 80.0},
            {QStringLiteral("health"), 96.5},
            {QStringLiteral("cycleCount"), 312},
            {QStringLiteral("temperature"), 31.2},
            {QStringLiteral("thermalState"), QStringLiteral("Nominal")},
            {QStringLiteral("timestamp"), 1800000000.125}};
}

RemoteCommandDictionary command(double seconds) {
    RemoteCommand c;
    c.limit = 70;
    c.targetDeviceID = QStringLiteral("6F1C2D3E-0000-4A4A-8B8B-0123456789AB");
    c.hysteresis = 3;
    c.timestamp = *contract::dates::fromSecondsSince1970(seconds);
    return *SharedBatteryState::localSyncCommandDictionary(c);
}

LocalSyncTransport::Collaborators collaborators(platform::discovery::ServiceDiscovery& discovery,
                                                devicesync::RemoteCommands* commands) {
    LocalSyncTransport::Collaborators c;
    c.scheduler = &platform::Scheduler::shared();
    c.discovery = &discovery;
    c.fetchKey = [](auto answer) { answer(kKey); };
    c.commands = commands;
    c.listenAddress = QHostAddress::LocalHost;
    return c;
}

// The peer: answers each command with a state update; says its port, and its heap whenever the
// number of its peers changes.
class Answering final : public devicesync::RemoteCommands {
public:
    void apply(const SharedBatteryState&, devicesync::Source) override { transport->broadcastState(stateAnswer()); }
    LocalSyncTransport* transport = nullptr;
};

int runPeer(const QString& folder) {
    auto discovery = platform::discovery::makeLoopbackRegistry(folder);
    Answering answering;
    LocalSyncTransport transport(collaborators(*discovery, &answering));
    answering.transport = &transport;
    transport.startListening(kPeerID);
    int peers = -1;
    QTimer report;
    QObject::connect(&report, &QTimer::timeout, [&] {
        if (transport.acceptedPeerCount() == peers)
            return;
        peers = transport.acceptedPeerCount();
        std::printf("peers=%d heap=%zu\n", peers, size_t(mallinfo2().uordblks));
        std::fflush(stdout);
    });
    report.start(50);
    return QCoreApplication::exec();
}

// Sleeps in the event loop, as the application does, until `done` holds.
bool spin(const std::function<bool()>& done, int timeoutMs = 30000) {
    QElapsedTimer clock;
    clock.start();
    QTimer wake; // so that a condition no event announces is still looked at
    wake.start(50);
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[size_t(double(values.size() - 1) * p)];
}

QString pair(const QStringList& arguments) {
    QProcess c;
    c.start(QStringLiteral(BRX_BENCH_PSK_PINGPONG), arguments);
    c.waitForFinished(600000);
    return QString::fromUtf8(c.readAllStandardOutput()).trimmed();
}

double field(const QString& line, const QString& name) {
    const auto match = QRegularExpression(name + QStringLiteral("=([0-9.]+)")).match(line);
    return match.hasMatch() ? match.captured(1).toDouble() : -1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 3 && arguments[1] == QLatin1String("peer"))
        return runPeer(arguments[2]);
    const int rounds = arguments.size() > 1 ? arguments[1].toInt() : 5000;

    QTemporaryDir folder;
    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(QCoreApplication::applicationFilePath(), {QStringLiteral("peer"), folder.path()});
    QByteArray peerOutput;
    const auto heapAt = [&](int peers) -> std::optional<double> {
        std::optional<double> heap;
        spin([&] {
            peerOutput += peer.readAllStandardOutput();
            const auto match = QRegularExpression(QStringLiteral("peers=%1 heap=(\\d+)").arg(peers))
                                   .match(QString::fromUtf8(peerOutput));
            if (match.hasMatch())
                heap = match.captured(1).toDouble();
            return heap.has_value();
        });
        return heap;
    };
    if (!heapAt(0)) {
        std::fprintf(stderr, "the peer did not start\n");
        return 1;
    }

    // Ours: this process's transport finds the peer and sends it commands.
    auto discovery = platform::discovery::makeLoopbackRegistry(folder.path());
    LocalSyncTransport mine(collaborators(*discovery, nullptr));
    int answers = 0;
    mine.setStateHandler([&](const QJsonObject&) { ++answers; });
    mine.startBrowsing(kPeerID);
    if (!spin([&] { return mine.isConnected(); })) {
        std::fprintf(stderr, "no connection to the peer\n");
        return 1;
    }
    const auto baseline = heapAt(1);
    std::vector<double> micros;
    micros.reserve(size_t(rounds));
    for (int i = 0; i < rounds + 500; ++i) {
        const int before = answers;
        QElapsedTimer clock;
        clock.start();
        mine.send(command(1800000000.0 + i));
        if (!spin([&] { return answers > before; })) {
            std::fprintf(stderr, "no answer\n");
            return 1;
        }
        if (i >= 500) // the first ones warm the caches
            micros.push_back(double(clock.nsecsElapsed()) / 1000.0);
    }

    // Our handshake: a connection of the TLS layer to the peer's listener, until it is ready.
    const quint16 port = [&] {
        std::vector<platform::discovery::ServiceEntry> seen;
        auto browse = discovery->browse(LocalSyncTransport::kServiceType, [&](const auto& entries) { seen = entries; });
        spin([&] { return !seen.empty(); });
        return seen.empty() ? quint16(0) : seen[0].port;
    }();
    const auto client = platform::tls::PskContext::make(platform::tls::PskContext::Role::Client,
                                                        LocalSyncTransport::kPskIdentity, kKey);
    std::vector<double> handshakes;
    for (int h = 0; h < 200; ++h) {
        bool ready = false;
        QElapsedTimer clock;
        clock.start();
        auto* socket = new QTcpSocket;
        socket->connectToHost(QHostAddress::LocalHost, port);
        platform::tls::PskConnection connection(client, socket, {[&] { ready = true; }, {}, {}});
        spin([&] { return ready; });
        handshakes.push_back(double(clock.nsecsElapsed()) / 1000.0);
        connection.close();
    }

    // One idle peer on the listening side: 8 connections held open, the peer's heap against one.
    std::vector<std::unique_ptr<platform::tls::PskConnection>> idle;
    int idleReady = 0;
    spin([&] { return mine.isConnected(); });
    heapAt(1);
    for (int i = 0; i < LocalSyncTransport::kMaxPeers - 1; ++i) {
        auto* socket = new QTcpSocket;
        socket->connectToHost(QHostAddress::LocalHost, port);
        idle.push_back(std::make_unique<platform::tls::PskConnection>(
            client, socket, platform::tls::PskConnection::Handlers{[&] { ++idleReady; }, {}, {}}));
    }
    spin([&] { return idleReady == LocalSyncTransport::kMaxPeers - 1; });
    const auto full = heapAt(LocalSyncTransport::kMaxPeers);

    const qsizetype request =
        devicesync::frames::encode(QJsonDocument(command(1800000000.0)).toJson(QJsonDocument::Compact)).size();
    QJsonObject answer = stateAnswer();
    answer.insert(QStringLiteral("type"), QStringLiteral("state_update"));
    const qsizetype reply = devicesync::frames::encode(QJsonDocument(answer).toJson(QJsonDocument::Compact)).size();
    const QString sizes[] = {QString::number(rounds), QString::number(request), QString::number(reply)};
    const QString tls = pair({QStringLiteral("tls"), sizes[0], sizes[1], sizes[2]});
    const QString plain = pair({QStringLiteral("plain"), sizes[0], sizes[1], sizes[2]});

    const double ours = percentile(micros, 0.5);
    std::printf("frames: request %lld bytes, answer %lld bytes\n", qlonglong(request), qlonglong(reply));
    std::printf("round trip p50: ours %.1f us, C TLS-PSK pair %.1f us, plain TCP %.1f us; ours x%.2f the C pair\n",
                ours, field(tls, QStringLiteral("p50_us")), field(plain, QStringLiteral("p50_us")),
                ours / field(tls, QStringLiteral("p50_us")));
    std::printf("round trip p99: ours %.1f us, C TLS-PSK pair %.1f us, plain TCP %.1f us\n", percentile(micros, 0.99),
                field(tls, QStringLiteral("p99_us")), field(plain, QStringLiteral("p99_us")));
    std::printf("handshake p50: ours %.1f us, C pair %.1f us\n", percentile(handshakes, 0.5),
                field(tls, QStringLiteral("handshake_p50_us")));
    if (baseline && full)
        std::printf("one idle peer on the listening side: %.0f bytes of heap\n",
                    (*full - *baseline) / double(LocalSyncTransport::kMaxPeers - 1));
    peer.kill();
    peer.waitForFinished(10000);
    return 0;
}
