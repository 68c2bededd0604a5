// The local-network transport's speed: a command's round trip over TLS with the shared key on the
// loopback address (p50 and p99), from this process's transport to a peer process's transport, which
// answers each command with a state update; beside it, in the same run, a minimal C pair doing the
// same exchange of the same bytes with OpenSSL directly, and the same pair over plain TCP. Also the
// handshake's cost, ours beside the C pair's, and the heap of one idle peer on the listening side.
//
// Handshakes per second: one client making new connections one after the other, each closed once it
// is up, against the peer's listener, alone and while a crowd of 8, 16 or 64 silent TCP sockets
// (connected, never a byte, two from each address from 127.0.0.2 on, each opened again on a thread
// of their own the moment the listener closes or refuses it) is held against it, as hosts on the
// network without the key can do; beside it the C pair's one-threaded server, which a single silent
// socket would stop for good, with nothing else connected.
//
// The time the browser side takes to reach the peer when 0, 10 or 50 forged entries carrying the
// peer's device id are listed before it, half of them on ports that take the connection and never
// answer, half on ports that refuse it.
//
// Each side of each pair is held on a CPU of its own (BRX_BENCH_CPUS="CLIENT,SERVER", as for the IPC
// benchmark; by default the last two CPUs this process may use), so that the three pairs are
// measured alike. RUNS runs of ROUND_TRIPS round trips each, ours and the two C pairs one after
// the other in each run; the figures are the min / median / max of the runs' p50s.
//
//   bench_localsync [ROUND_TRIPS [RUNS]]          (the peer runs as "bench_localsync peer FOLDER [CPU]")

#include "bench/ipc/Cpus.h"
#include "core/contract/DateForms.h"
#include "core/sync/CloudFleetLink.h"
#include "core/sync/LocalSyncFrames.h"
#include "core/sync/LocalSyncTransport.h"
#include "platform/discovery/ServiceDiscovery.h"
#include "platform/tls/PskTls.h"
#include "tests/core/sync/ForgedFirst.h"
#include "tests/core/sync/ReopeningCrowd.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <map>
#include <vector>

namespace {

using devicesync::LocalSyncTransport;

const QByteArray kKey = QByteArray::fromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
const QString kPeerID = QStringLiteral("BENCH-B");

// A Mac's status between two readings, from which it answers with its local state.
SyncedStatus macStatus() {
    SyncedStatus s;
    s.percentage = 71.4;
    s.isCharging = s.isChargingShown = true;
    s.thermalState = QStringLiteral("Nominal");
    s.chargeLimit = 80;
    s.lowBatteryLimit = 20;
    s.profileEditedAt = *contract::dates::fromSecondsSince1970(1766000000.125);
    return s;
}
const QString kAnswerDeviceID = QStringLiteral("6F1C2D3E-0000-4A4A-8B8B-0123456789AB");
const QString kAnswerHostName = QStringLiteral("Ada’s MacBook Pro");

// The local state at `now`, its text written as the fleet link writes it for the nearby transports.
QByteArray stateText(platform::WallTime now) {
    return CloudFleetLink::localState(macStatus(), kAnswerDeviceID, kAnswerHostName, now).text();
}

RemoteCommand command(double seconds) {
    RemoteCommand c;
    c.limit = 70;
    c.targetDeviceID = QStringLiteral("6F1C2D3E-0000-4A4A-8B8B-0123456789AB");
    c.hysteresis = 3;
    c.timestamp = *contract::dates::fromSecondsSince1970(seconds);
    return c;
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

// The peer: answers each command with a state update, as a Mac sends its own (the fleet link's
// broadcast): its local state taken from its status at that moment, written once and framed; says
// its heap whenever the number of its peers or of the connections in their handshake changes.
class Answering final : public devicesync::RemoteCommands {
public:
    void apply(const SharedBatteryState&, devicesync::Source) override {
        transport->broadcastState(
            CloudFleetLink::localState(status, kAnswerDeviceID, kAnswerHostName, scheduler.wallNow()).text());
    }
    LocalSyncTransport* transport = nullptr;
    platform::Scheduler& scheduler = platform::Scheduler::shared();
    const SyncedStatus status = macStatus();
};

int runPeer(const QString& folder, std::optional<int> cpu) {
    // Ends with an exit of its own when the benchmark is done, so that a profiler run around the
    // benchmark (valgrind's, with its children) writes the peer's figures too.
    std::signal(SIGTERM, [](int) { _exit(0); });
    if (cpu && !bench_ipc::pinProcess(*cpu)) {
        std::fprintf(stderr, "cannot pin the peer to CPU %d\n", *cpu);
        return 1;
    }
    auto discovery = platform::discovery::makeLoopbackRegistry(folder);
    Answering answering;
    LocalSyncTransport transport(collaborators(*discovery, &answering));
    answering.transport = &transport;
    transport.startListening(kPeerID);
    int peers = -1;
    int handshakes = -1;
    QTimer report;
    QObject::connect(&report, &QTimer::timeout, [&] {
        if (transport.acceptedPeerCount() == peers && transport.pendingHandshakeCount() == handshakes)
            return;
        peers = transport.acceptedPeerCount();
        handshakes = transport.pendingHandshakeCount();
        std::printf("peers=%d handshakes=%d heap=%zu\n", peers, handshakes, size_t(mallinfo2().uordblks));
        std::fflush(stdout);
    });
    report.start(50);
    return QCoreApplication::exec();
}

// Sleeps in the event loop, as the application does, until `done` holds.
bool spin(const std::function<bool()>& done, int timeoutMs = 30000) {
    // So that a condition no event announces is still looked at; one for the process, as a timer
    // made for each wait would be timed with every round trip.
    static QTimer* const wake = [] {
        auto* timer = new QTimer;
        timer->start(50);
        return timer;
    }();
    Q_UNUSED(wake);
    QElapsedTimer clock;
    clock.start();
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

// The crowd of `size` silent sockets against `port`: two from each address from 127.R.S.2 on, R the
// run and S the size, so that what the listener remembers of one crowd's addresses does not help
// it against the next.
std::unique_ptr<ReopeningCrowd> crowdOf(quint16 port, int size, int run) {
    std::vector<QHostAddress> sources;
    for (int i = 0; i < size; ++i)
        sources.emplace_back(
            QHostAddress((127u << 24) | (quint32(run + 1) << 16) | (quint32(size) << 8) | quint32(2 + i / 2)));
    return std::make_unique<ReopeningCrowd>(QHostAddress(QHostAddress::LocalHost), port, sources);
}

// `count` ports of the loopback address that name the peer without the key: the even ones listen and
// never accept (the connection is made, and nothing ever answers), the odd ones are bound and do not
// listen (the connection is refused).
class ForgedPorts {
public:
    explicit ForgedPorts(int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof at;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
                (i % 2 == 0 && ::listen(fd, 64) != 0) ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
                if (fd >= 0)
                    ::close(fd);
                continue;
            }
            fds_.push_back(fd);
            platform::discovery::ServiceEntry entry;
            entry.name = QStringLiteral("Brenmoralix on a%1").arg(i, 2, 10, QLatin1Char('0'));
            entry.type = LocalSyncTransport::kServiceType;
            entry.host = QStringLiteral("127.0.0.1");
            entry.port = ntohs(at.sin_port);
            entry.txt.insert(LocalSyncTransport::kDeviceIDTxtKey, kPeerID);
            entries_.push_back(entry);
        }
    }
    ~ForgedPorts() {
        for (const int fd : fds_)
            ::close(fd);
    }
    ForgedPorts(const ForgedPorts&) = delete;
    ForgedPorts& operator=(const ForgedPorts&) = delete;
    const std::vector<platform::discovery::ServiceEntry>& entries() const { return entries_; }

private:
    std::vector<int> fds_;
    std::vector<platform::discovery::ServiceEntry> entries_;
};

// `count` handshakes one after the other against `port`, each closed once it is up, and one that the
// listener refused tried again a second later, as the browser side does: the p50 in µs, the rate per
// second (the waits after refusals included), and how many the listener refused.
struct Handshakes {
    double p50 = 0;
    double perSecond = 0;
    int refused = 0;
};

Handshakes handshakes(const std::shared_ptr<const platform::tls::PskContext>& client, quint16 port, int count) {
    std::vector<double> micros;
    int refused = 0;
    QElapsedTimer total;
    total.start();
    for (int h = 0; h < count; ++h) {
        bool ready = false;
        bool closed = false;
        QElapsedTimer clock;
        clock.start();
        auto* socket = new QTcpSocket;
        socket->connectToHost(QHostAddress::LocalHost, port);
        platform::tls::PskConnection connection(client, socket,
                                                {[&] { ready = true; }, {}, [&](auto) { closed = true; }});
        spin([&] { return ready || closed; });
        const double took = double(clock.nsecsElapsed()) / 1000.0;
        connection.close();
        if (ready) {
            micros.push_back(took);
        } else {
            ++refused;
            spin([] { return false; }, 1000);
        }
    }
    const double seconds = double(total.nsecsElapsed()) / 1e9;
    return {micros.empty() ? 0 : percentile(micros, 0.5), double(micros.size()) / seconds, refused};
}

QString pair(QStringList arguments, const std::optional<bench_ipc::CpuPair>& cpus) {
    if (cpus)
        arguments << QString::number(cpus->client) << QString::number(cpus->server);
    QProcess c;
    c.start(QStringLiteral(BRX_BENCH_PSK_PINGPONG), arguments);
    c.waitForFinished(600000);
    return QString::fromUtf8(c.readAllStandardOutput()).trimmed();
}

double field(const QString& line, const QString& name) {
    const auto match = QRegularExpression(name + QStringLiteral("=([0-9.]+)")).match(line);
    return match.hasMatch() ? match.captured(1).toDouble() : -1;
}

// "min / median / max" of the runs' figures.
QByteArray spread(std::vector<double> values, const char* format = "%.1f") {
    std::sort(values.begin(), values.end());
    const auto one = [format](double v) { return QString::asprintf(format, v).toUtf8(); };
    return one(values.front()) + " / " + one(values[values.size() / 2]) + " / " + one(values.back());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() >= 3 && arguments[1] == QLatin1String("peer"))
        return runPeer(arguments[2], arguments.size() > 3 ? std::optional<int>(arguments[3].toInt()) : std::nullopt);
    const int rounds = arguments.size() > 1 ? arguments[1].toInt() : 5000;
    const int runs = std::max(1, arguments.size() > 2 ? arguments[2].toInt() : 5);
    const auto cpus = bench_ipc::cpusFromEnvironment();
    if (cpus && !bench_ipc::pinProcess(cpus->client)) {
        std::fprintf(stderr, "cannot pin the benchmark to CPU %d\n", cpus->client);
        return 1;
    }

    QTemporaryDir folder;
    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList peerArguments{QStringLiteral("peer"), folder.path()};
    if (cpus)
        peerArguments << QString::number(cpus->server);
    peer.start(QCoreApplication::applicationFilePath(), peerArguments);
    QByteArray peerOutput;
    const auto heapAt = [&](int peers) -> std::optional<double> {
        std::optional<double> heap;
        spin([&] {
            peerOutput += peer.readAllStandardOutput();
            const auto match = QRegularExpression(QStringLiteral("peers=%1 handshakes=\\d+ heap=(\\d+)").arg(peers))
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
    mine.setStateHandler([&](const devicesync::frames::ObjectView&) { ++answers; });
    mine.startBrowsing(kPeerID);
    if (!spin([&] { return mine.isConnected(); })) {
        std::fprintf(stderr, "no connection to the peer\n");
        return 1;
    }
    const auto baseline = heapAt(1);
    int sent = 0;
    // The p50 and p99 of `count` round trips, in µs.
    const auto roundTrips = [&](int count) -> std::optional<std::pair<double, double>> {
        std::vector<double> micros;
        micros.reserve(size_t(count));
        for (int i = 0; i < count; ++i) {
            const int before = answers;
            // The command as the remote control hands it over; its text is written on the clock.
            const RemoteCommand next = command(1800000000.0 + sent++);
            QElapsedTimer clock;
            clock.start();
            mine.send(next);
            if (!spin([&] { return answers > before; }))
                return std::nullopt;
            micros.push_back(double(clock.nsecsElapsed()) / 1000.0);
        }
        return std::pair{percentile(micros, 0.5), percentile(micros, 0.99)};
    };
    if (!roundTrips(500)) { // the first ones warm the caches
        std::fprintf(stderr, "no answer\n");
        return 1;
    }

    const qsizetype request = LocalSyncTransport::commandFrame(command(1800000000.0))->size();
    const qsizetype reply = devicesync::frames::encode(stateText(platform::Scheduler::shared().wallNow()),
                                                       {QStringLiteral("type"), LocalSyncTransport::kStateUpdateType})
                                ->size();
    const QStringList sizes{QString::number(rounds), QString::number(request), QString::number(reply)};

    const quint16 port = [&] {
        std::vector<platform::discovery::ServiceEntry> seen;
        auto browse = discovery->browse(LocalSyncTransport::kServiceType, [&](const auto& entries) { seen = entries; });
        spin([&] { return !seen.empty(); });
        return seen.empty() ? quint16(0) : seen[0].port;
    }();
    const auto client = platform::tls::PskContext::make(platform::tls::PskContext::Role::Client,
                                                        LocalSyncTransport::kPskIdentity, kKey);
    // Waits until the peer says it holds `count` connections in their handshake.
    const auto peerHolds = [&](int count) {
        peerOutput.clear();
        return spin([&] {
            peerOutput += peer.readAllStandardOutput();
            return peerOutput.contains(QStringLiteral("handshakes=%1 ").arg(count).toUtf8());
        });
    };
    constexpr int kHandshakesPerRun = 200;
    // The crowds, each held this long before the handshakes are timed: a crowd's first second is the
    // grace of its places, which a peer's next try outlasts.
    const std::vector<int> crowds{8, 16, 64};
    constexpr int kCrowdHeldMs = 3000;
    // Forged entries listed before the peer.
    const std::vector<int> forgeries{0, 10, 50};
    // The time this process's browser side takes to reach the peer behind `count` forged entries, in ms.
    const auto reach = [&](int count) -> std::optional<double> {
        ForgedPorts ports(count);
        ForgedFirst listed(*discovery, ports.entries());
        LocalSyncTransport browser(collaborators(listed, nullptr));
        QElapsedTimer clock;
        clock.start();
        browser.startBrowsing(kPeerID);
        if (!spin([&] { return browser.isConnected(); }, 300000))
            return std::nullopt;
        return double(clock.nsecsElapsed()) / 1e6;
    };

    // Ours and the two C pairs one after the other in each run, so that each ratio compares figures
    // of the same moment.
    std::vector<double> oursP50, oursP99, tlsP50, tlsP99, plainP50, ratio;
    std::vector<double> oursHandshake, pairHandshake, oursRate, pairRate;
    std::map<int, std::vector<double>> crowdRate, reachMs;
    std::map<int, int> crowdRefused, crowdOpened;
    for (int run = 0; run < runs; ++run) {
        const auto ours = roundTrips(rounds);
        if (!ours) {
            std::fprintf(stderr, "no answer\n");
            return 1;
        }
        const QString tls = pair(QStringList{QStringLiteral("tls")} + sizes, cpus);
        const QString plain = pair(QStringList{QStringLiteral("plain")} + sizes, cpus);
        oursP50.push_back(ours->first);
        oursP99.push_back(ours->second);
        tlsP50.push_back(field(tls, QStringLiteral("p50_us")));
        tlsP99.push_back(field(tls, QStringLiteral("p99_us")));
        plainP50.push_back(field(plain, QStringLiteral("p50_us")));
        ratio.push_back(ours->first / tlsP50.back());
        pairHandshake.push_back(field(tls, QStringLiteral("handshake_p50_us")));
        pairRate.push_back(field(tls, QStringLiteral("handshakes_per_s")));
        std::printf("run %d: p50 ours %.1f us, C TLS-PSK pair %.1f us, plain TCP %.1f us: ours x%.2f the C pair\n",
                    run + 1, ours->first, tlsP50.back(), plainP50.back(), ratio.back());

        const Handshakes alone = handshakes(client, port, kHandshakesPerRun);
        oursHandshake.push_back(alone.p50);
        oursRate.push_back(alone.perSecond);
        std::printf("       handshakes/s: ours %.0f (%d refused), C TLS-PSK server %.0f", alone.perSecond,
                    alone.refused, pairRate.back());
        for (const int size : crowds) {
            Handshakes crowded;
            {
                const auto crowd = crowdOf(port, size, run);
                if (!peerHolds(std::min(size, LocalSyncTransport::kMaxHandshakes))) {
                    std::fprintf(stderr, "\nthe listener did not hold the crowd of %d\n", size);
                    return 1;
                }
                spin([] { return false; }, kCrowdHeldMs);
                crowded = handshakes(client, port, kHandshakesPerRun);
                crowdOpened[size] += crowd->opened();
            }
            crowdRate[size].push_back(crowded.perSecond);
            crowdRefused[size] += crowded.refused;
            std::printf(", crowd of %d: %.0f (%d refused)", size, crowded.perSecond, crowded.refused);
        }
        std::printf("\n       reaching the peer:");
        for (const int count : forgeries) {
            const auto ms = reach(count);
            if (!ms) {
                std::fprintf(stderr, "\nthe peer was not reached behind %d forged entries\n", count);
                return 1;
            }
            reachMs[count].push_back(*ms);
            std::printf(" %d forged %.0f ms;", count, *ms);
        }
        std::printf("\n");
    }

    // One idle peer on the listening side: 8 connections held open, the peer's heap against one. They
    // connect one after the other: the listener takes at most 2 handshakes at once from one address.
    std::vector<std::unique_ptr<platform::tls::PskConnection>> idle;
    int idleReady = 0;
    spin([&] { return mine.isConnected(); });
    heapAt(1);
    for (int i = 0; i < LocalSyncTransport::kMaxPeers - 1; ++i) {
        auto* socket = new QTcpSocket;
        socket->connectToHost(QHostAddress::LocalHost, port);
        idle.push_back(std::make_unique<platform::tls::PskConnection>(
            client, socket, platform::tls::PskConnection::Handlers{[&] { ++idleReady; }, {}, {}}));
        spin([&] { return idleReady == i + 1; });
    }
    const auto full = heapAt(LocalSyncTransport::kMaxPeers);

    if (cpus)
        std::printf("CPUs: the timing side on %d, the answering side on %d\n", cpus->client, cpus->server);
    else
        std::printf("CPUs: left to the scheduler\n");
    std::printf("frames: request %lld bytes, answer %lld bytes; %d runs of %d round trips (min / median / max)\n",
                qlonglong(request), qlonglong(reply), runs, rounds);
    std::printf("round trip p50, ours:            %s us\n", spread(oursP50).constData());
    std::printf("round trip p50, C TLS-PSK pair:  %s us\n", spread(tlsP50).constData());
    std::printf("round trip p50, plain TCP pair:  %s us\n", spread(plainP50).constData());
    std::printf("ours / C TLS-PSK pair at p50:    x%s\n", spread(ratio, "%.2f").constData());
    std::printf("round trip p99, ours / C pair:   %s / %s us\n", spread(oursP99).constData(),
                spread(tlsP99).constData());
    std::printf("handshake p50, ours / C pair:    %s / %s us\n", spread(oursHandshake).constData(),
                spread(pairHandshake).constData());
    std::printf("handshakes/s, C TLS-PSK server:  %s\n", spread(pairRate, "%.0f").constData());
    std::printf("handshakes/s, ours:              %s\n", spread(oursRate, "%.0f").constData());
    for (const int size : crowds)
        std::printf("handshakes/s, ours, crowd of %2d: %s (%d refused in all; the crowd opened %d sockets)\n", size,
                    spread(crowdRate[size], "%.0f").constData(), crowdRefused[size], crowdOpened[size]);
    for (const int count : forgeries)
        std::printf("time to reach the peer, %2d forged entries listed first: %s ms\n", count,
                    spread(reachMs[count], "%.0f").constData());
    if (baseline && full)
        std::printf("one idle peer on the listening side: %.0f bytes of heap\n",
                    (*full - *baseline) / double(LocalSyncTransport::kMaxPeers - 1));
    peer.terminate();
    peer.waitForFinished(10000);
    return 0;
}
