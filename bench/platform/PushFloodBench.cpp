// One Mac of a user on a PostgreSQL server, as the application's sync runs it (its status saved every
// 5 s, the fleet's changes fetched on the pushes), in a process of its own, while another user of
// the server (another role) sends forged notices, each in a transaction of its own, at a steady rate:
//   - none: the floor;
//   - on the channel any role can work out from the account's role name alone (a hash of the name),
//     the one the account's Macs listened on before their channel was named under the account's key;
//   - on the account's own channel, as if the role knew its name (it cannot without the account's
//     key), each notice naming a change later than any: what the fetch pacing bounds.
// The three in turn, window by window, so that the machine's load falls on each alike. For each: the
// Mac's CPU (as a share of one core) and wakeups a second (every thread), the pushes it took and the
// fetches it began a second, the server's CPU, and the notices sent a second. Min, median and max
// over the windows.
//
// Usage: bench_push_flood [WINDOW_SECONDS (10)] [ROUNDS (3)] [NOTICES_PER_SECOND (1000)]
#include "bench/support/SavingMac.h"
#include "platform/cloud/PostgresRecordStore.h"
#include "tools/harness/EventLoopWait.h"
#include "tools/harness/PostgresCluster.h"
#include "tools/harness/ProcessFigures.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

constexpr double kCycleSeconds = benchsupport::SavingMac::kCycleSeconds;
// The first saves make the zone, the subscription and the registry, and start the listener.
constexpr int kWarmUpCycles = 4;
// Between windows: a fetch the last flood left waiting has run.
constexpr int kSettleMs = 3000;
const QString kAccount = QStringLiteral("brx_alice");
const QByteArray kAccountKey(32, 'k');

void idleFor(int ms) {
    harness::waitFor([] { return false; }, ms, 1000);
}

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// CPU seconds of the server's main process and all its children so far, those that ended too.
double serverCpuSeconds(qint64 serverPid) {
    qint64 nanoseconds = 0;
    for (const auto& [pid, processNanoseconds] : harness::cpuNanosecondsWithChildren(serverPid))
        nanoseconds += processNanoseconds;
    return double(nanoseconds) / 1e9;
}

void line(const char* name, std::vector<double> values, const char* unit) {
    std::sort(values.begin(), values.end());
    std::printf("  %-34s min %9.2f  median %9.2f  max %9.2f %s\n", name, values.front(), values[values.size() / 2],
                values.back(), unit);
}

// The channel any role could name: a hash of the account's role name alone.
QString guessableChannel() {
    return QStringLiteral("brx_") +
           QString::fromLatin1(
               QCryptographicHash::hash(kAccount.toUtf8(), QCryptographicHash::Sha256).toHex().left(40));
}

// The account's own channel, as the record store names it under the account's key.
QString accountChannel() {
    return platform::cloud::postgresPushChannel(kAccountKey, kAccount);
}

// Another role's session sending one notice at a time on `channel`, each in a transaction of its
// own, at `perSecond`, until it goes away.
class Flood {
public:
    Flood(const QString& uri, const QString& channel, int perSecond) {
        thread_ = std::thread([this, uri, channel, perSecond] { run(uri, channel, perSecond); });
    }
    ~Flood() {
        stopping_ = true;
        thread_.join();
    }
    qint64 sent() const { return sent_; }
    bool failed() const { return failed_; }

private:
    void run(const QString& uri, const QString& channel, int perSecond) {
        PGconn* conn = PQconnectdb(uri.toUtf8().constData());
        if (PQstatus(conn) != CONNECTION_OK) {
            std::fprintf(stderr, "the flood's role cannot connect: %s", PQerrorMessage(conn));
            failed_ = true;
            PQfinish(conn);
            return;
        }
        const auto spacing = std::chrono::nanoseconds(1000000000 / std::max(perSecond, 1));
        auto next = std::chrono::steady_clock::now();
        // A change number later than any the account holds: on the account's channel each notice
        // names news.
        qint64 change = 1000000000000;
        while (!stopping_) {
            std::this_thread::sleep_until(next);
            next += spacing;
            const QByteArray statement = QStringLiteral("NOTIFY \"%1\", '%2'").arg(channel).arg(++change).toUtf8();
            PGresult* result = PQexec(conn, statement.constData());
            if (PQresultStatus(result) == PGRES_COMMAND_OK)
                ++sent_;
            else
                failed_ = true;
            PQclear(result);
        }
        PQfinish(conn);
    }

    std::atomic<bool> stopping_{false};
    std::atomic<qint64> sent_{0};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// The Mac's process: one Mac saving and fetching on pushes for `seconds`; each push it took ("P
// <ms>"), fetch it began ("F <ms>") and save confirmed ("S <ms>") goes to `out`.
int runMac(const QString& uri, int seconds, const QString& out) {
    QTemporaryDir folder;
    std::vector<std::pair<char, qint64>> events;
    platform::cloud::StoreSettings store;
    store.location = uri;
    store.encryptionKey = kAccountKey;
    CloudKitManager::StatusValues status;
    status.percentage = 40;
    status.isCharging = true;
    status.thermalState = QStringLiteral("Nominal");
    status.chargeLimit = 80;
    {
        benchsupport::SavingMac mac(benchsupport::SavingMac::Options{folder.path(),
                                                                     store,
                                                                     QStringLiteral("Mac"),
                                                                     status,
                                                                     0,
                                                                     1,
                                                                     true,
                                                                     {},
                                                                     [&events] { events.emplace_back('S', nowMs()); },
                                                                     [&events] { events.emplace_back('P', nowMs()); },
                                                                     [&events] { events.emplace_back('F', nowMs()); },
                                                                     {},
                                                                     {}});
        idleFor(seconds * 1000);
        if (mac.diagnostics().startsWith(QLatin1String("CKERROR")))
            std::fprintf(stderr, "  the Mac's last status line: %s\n", qPrintable(mac.diagnostics()));
    }
    QFile file(out);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 1;
    QTextStream stream(&file);
    for (const auto& [kind, at] : events)
        stream << kind << ' ' << at << '\n';
    return 0;
}

struct Window {
    qint64 startMs = 0;
    qint64 endMs = 0;
    double macCpuSeconds = 0;
    qint64 macWakeups = 0;
    double serverCpuSeconds = 0;
    qint64 sent = 0;
};

struct Condition {
    const char* name;
    QString channel; // empty: no flood
    std::vector<Window> windows;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args[1] == QLatin1String("--mac"))
        return runMac(args[2], args[3].toInt(), args[4]);

    const int windowSeconds = argc > 1 ? QByteArray(argv[1]).toInt() : 10;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 3;
    const int rate = argc > 3 ? QByteArray(argv[3]).toInt() : 1000;

    harness::PostgresCluster cluster;
    if (!cluster.start()) {
        std::fprintf(stderr, "PostgreSQL did not start: %s\n", qPrintable(cluster.error()));
        return 1;
    }
    const QString database = cluster.createDatabase();
    if (database.isEmpty()) {
        std::fprintf(stderr, "no database: %s\n", qPrintable(cluster.error()));
        return 1;
    }
    std::vector<Condition> conditions{
        {"no flood (floor)", QString(), {}},
        {"flood on the guessable channel", guessableChannel(), {}},
        {"flood on the account's channel", accountChannel(), {}},
    };
    std::printf("one Mac saving every %.0f s and fetching on pushes; another role's notices at %d a second; "
                "%d rounds of %d windows of %d s\n",
                kCycleSeconds, rate, rounds, int(conditions.size()), windowSeconds);

    QTemporaryDir outputs;
    const QString eventsFile = outputs.filePath(QStringLiteral("mac"));
    const int runSeconds = int(kCycleSeconds) * kWarmUpCycles +
                           rounds * int(conditions.size()) * (windowSeconds + kSettleMs / 1000 + 3) + 30;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A line for every push would drown the report.
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.info=false"));
    QProcess mac;
    mac.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    mac.setProcessEnvironment(environment);
    mac.start(app.applicationFilePath(),
              {QStringLiteral("--mac"), cluster.uri(database, kAccount), QString::number(runSeconds), eventsFile});
    if (!mac.waitForStarted(30000)) {
        std::fprintf(stderr, "the Mac's process did not start\n");
        return 1;
    }
    const qint64 macPid = mac.processId();
    const qint64 serverPid = cluster.serverProcessId();
    const QString floodUri = cluster.uri(database, QStringLiteral("brx_bob"));
    idleFor(int(kCycleSeconds * 1000) * kWarmUpCycles);

    bool floodFailed = false;
    for (int round = 0; round < rounds; ++round) {
        for (Condition& condition : conditions) {
            std::unique_ptr<Flood> flood;
            if (!condition.channel.isEmpty())
                flood = std::make_unique<Flood>(floodUri, condition.channel, rate);
            // The flood at its pace before the window opens.
            idleFor(1000);
            Window window;
            const auto threadsBefore = harness::threadsOf(macPid);
            const qint64 cpuBefore = harness::cpuNanoseconds(macPid);
            const double serverBefore = serverCpuSeconds(serverPid);
            const qint64 sentBefore = flood ? flood->sent() : 0;
            window.startMs = nowMs();
            idleFor(windowSeconds * 1000);
            window.endMs = nowMs();
            window.sent = (flood ? flood->sent() : 0) - sentBefore;
            window.serverCpuSeconds = serverCpuSeconds(serverPid) - serverBefore;
            window.macCpuSeconds = double(harness::cpuNanoseconds(macPid) - cpuBefore) / 1e9;
            window.macWakeups = harness::wakeupsBetween(threadsBefore, harness::threadsOf(macPid));
            condition.windows.push_back(window);
            floodFailed = floodFailed || (flood && flood->failed());
            flood.reset();
            idleFor(kSettleMs);
        }
    }
    // It outlives the last window; it may have ended already.
    if (mac.state() != QProcess::NotRunning)
        mac.waitForFinished(300000);
    if (mac.state() != QProcess::NotRunning || mac.exitStatus() != QProcess::NormalExit || mac.exitCode() != 0) {
        std::fprintf(stderr, "the Mac's process failed: %s (exit status %d, code %d)\n", qPrintable(mac.errorString()),
                     int(mac.exitStatus()), mac.exitCode());
        return 1;
    }
    if (floodFailed)
        std::fprintf(stderr, "some forged notices were refused\n");

    std::vector<std::pair<char, qint64>> events;
    QFile file(eventsFile);
    if (file.open(QIODevice::ReadOnly)) {
        while (!file.atEnd()) {
            const QList<QByteArray> parts = file.readLine().trimmed().split(' ');
            if (parts.size() == 2 && parts[0].size() == 1)
                events.emplace_back(parts[0][0], parts[1].toLongLong());
        }
    }
    for (const Condition& condition : conditions) {
        std::vector<double> cpu, wakeups, pushes, fetches, saves, server, sent;
        for (const Window& w : condition.windows) {
            const double seconds = double(w.endMs - w.startMs) / 1000.0;
            const auto perSecond = [&](char kind) {
                return double(std::count_if(events.begin(), events.end(),
                                            [&](const auto& event) {
                                                return event.first == kind && event.second >= w.startMs &&
                                                       event.second < w.endMs;
                                            })) /
                       seconds;
            };
            cpu.push_back(100.0 * w.macCpuSeconds / seconds);
            wakeups.push_back(double(w.macWakeups) / seconds);
            pushes.push_back(perSecond('P'));
            fetches.push_back(perSecond('F'));
            saves.push_back(perSecond('S'));
            server.push_back(100.0 * w.serverCpuSeconds / seconds);
            sent.push_back(double(w.sent) / seconds);
        }
        std::printf("%s\n", condition.name);
        line("notices sent", sent, "per second");
        line("Mac CPU", cpu, "% of one core");
        line("Mac wakeups", wakeups, "per second");
        line("Mac pushes taken", pushes, "per second");
        line("Mac fetches begun", fetches, "per second");
        line("Mac saves", saves, "per second");
        line("server CPU", server, "% of one core");
    }
    return 0;
}
