// Many Macs on one PostgreSQL server, as the application's sync runs them: each saves its status
// every 5 s (a changed charge each time) and fetches the fleet's changes on every push; half of the
// Macs belong to one user, half to another, each user its own database role. Beside it the floor:
// as many bare clients, each writing the same bytes with one upsert every 5 s through the same
// driver, with no push and no fetch.
//
// For both, over windows of equal length: the server's CPU (the user and system time of its
// processes, as a share of one core) and the clients' wakeups per second per Mac (the voluntary
// context switches of every thread of this process: each is a sleep that ended). Min, median and
// max over the windows.
//
// Usage: bench_fleet_load [WINDOW_SECONDS (20)] [WINDOWS (3)] [MACS (20)]
#include "bench/support/SavingMac.h"
#include "core/sync/CloudKitManager.h"
#include "tools/harness/EventLoopWait.h"
#include "tools/harness/PostgresCluster.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

constexpr double kCycleSeconds = benchsupport::SavingMac::kCycleSeconds;

void idleFor(int ms) {
    harness::waitFor([] { return false; }, ms, 1000);
}

// Voluntary context switches of every thread of this process so far.
qint64 processWakeups() {
    qint64 total = 0;
    const QString tasks = QStringLiteral("/proc/self/task");
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks + QLatin1Char('/') + tid + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:"))
                total += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
    }
    return total;
}

// CPU ticks (user and system) of the server's main process and all its children so far.
qint64 serverTicks(qint64 serverPid) {
    qint64 ticks = 0;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The fields after the command name, which is in parentheses and may hold blanks.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13)
            continue;
        const qint64 parent = fields[1].toLongLong();
        if (pid != serverPid && parent != serverPid)
            continue;
        ticks += fields[11].toLongLong() + fields[12].toLongLong(); // utime, stime
    }
    return ticks;
}

struct Window {
    double serverCpuPercent = 0;
    double wakeupsPerMacSecond = 0;
};

std::vector<Window> measure(qint64 serverPid, int macs, int windowSeconds, int windows) {
    std::vector<Window> results;
    const double ticksPerSecond = double(::sysconf(_SC_CLK_TCK));
    for (int i = 0; i < windows; ++i) {
        const qint64 ticksBefore = serverTicks(serverPid);
        const qint64 wakeupsBefore = processWakeups();
        idleFor(windowSeconds * 1000);
        Window window;
        window.serverCpuPercent = 100.0 * double(serverTicks(serverPid) - ticksBefore) / ticksPerSecond / windowSeconds;
        window.wakeupsPerMacSecond = double(processWakeups() - wakeupsBefore) / macs / windowSeconds;
        results.push_back(window);
    }
    return results;
}

void report(const char* what, std::vector<Window> windows) {
    const auto line = [&](const char* name, auto field, const char* unit) {
        std::vector<double> values;
        for (const Window& w : windows)
            values.push_back(w.*field);
        std::sort(values.begin(), values.end());
        std::printf("  %-28s min %.3f  median %.3f  max %.3f %s\n", name, values.front(), values[values.size() / 2],
                    values.back(), unit);
    };
    std::printf("%s\n", what);
    line("server CPU", &Window::serverCpuPercent, "% of one core");
    line("client wakeups per Mac", &Window::wakeupsPerMacSecond, "per second");
}

// The floor: bare clients, each on its own connection and thread, one upsert every 5 s.
class BareClients {
public:
    BareClients(const QString& uri, int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, uri, i, count] { run(uri, i, count); });
    }
    ~BareClients() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
    }
    bool failed() const { return failed_; }

private:
    void run(const QString& uri, int index, int count) {
        PGconn* conn = PQconnectdb(uri.toUtf8().constData());
        const QByteArray name = "DeviceStatus_FLOOR" + QByteArray::number(index);
        const QByteArray fields(220, 'x');
        const char* sql = "INSERT INTO brx_records (owner, zone, name, type, fields, seq, size, origin) "
                          "VALUES ('floor', 'BrenmoralixSync', $1, 'DeviceStatus', $2, $3, 220, 'o') "
                          "ON CONFLICT (owner, zone, name) DO UPDATE SET fields = excluded.fields, seq = excluded.seq";
        auto next = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(int(kCycleSeconds * 1000 * index / std::max(count, 1)));
        long long seq = 0;
        std::unique_lock lock(mutex_);
        while (!stop_.wait_until(lock, next, [this] { return stopping_; })) {
            lock.unlock();
            const QByteArray seqText = QByteArray::number(++seq);
            const char* values[] = {name.constData(), fields.constData(), seqText.constData()};
            PGresult* result = PQexecParams(conn, sql, 3, nullptr, values, nullptr, nullptr, 0);
            if (PQresultStatus(result) != PGRES_COMMAND_OK)
                failed_ = true;
            PQclear(result);
            next += std::chrono::milliseconds(int(kCycleSeconds * 1000));
            lock.lock();
        }
        PQfinish(conn);
    }

    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::atomic<bool> failed_{false};
    std::vector<std::thread> threads_;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int windowSeconds = argc > 1 ? QByteArray(argv[1]).toInt() : 20;
    const int windows = argc > 2 ? QByteArray(argv[2]).toInt() : 3;
    const int macs = argc > 3 ? QByteArray(argv[3]).toInt() : 20;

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
    const qint64 server = cluster.serverProcessId();
    std::printf("%d Macs, one save every %.0f s each; %d windows of %d s\n", macs, kCycleSeconds, windows,
                windowSeconds);

    std::vector<Window> floor;
    {
        BareClients clients(cluster.uri(database), macs);
        idleFor(int(kCycleSeconds * 1000) * 2);
        floor = measure(server, macs, windowSeconds, windows);
        if (clients.failed()) {
            std::fprintf(stderr, "a bare upsert failed\n");
            return 1;
        }
    }
    report("floor: bare upsert of the same bytes every 5 s per client", floor);

    QTemporaryDir folders;
    std::vector<std::unique_ptr<benchsupport::SavingMac>> fleet;
    for (int i = 0; i < macs; ++i) {
        const QString folder = folders.filePath(QString::number(i));
        QDir().mkpath(folder);
        const QString role = i % 2 == 0 ? QStringLiteral("brx_alice") : QStringLiteral("brx_bob");
        platform::cloud::StoreSettings store;
        store.location = cluster.uri(database, role);
        store.encryptionKey = QByteArray(32, 'k');
        CloudKitManager::StatusValues status;
        status.percentage = 40 + i;
        status.isCharging = true;
        status.thermalState = QStringLiteral("Nominal");
        status.chargeLimit = 80;
        fleet.push_back(std::make_unique<benchsupport::SavingMac>(
            benchsupport::SavingMac::Options{folder, store, QStringLiteral("Mac %1").arg(i), status, i, macs, true}));
    }
    // The first saves make the zones, the subscriptions and the registries; then the steady state.
    idleFor(int(kCycleSeconds * 1000) * 3);
    const std::vector<Window> sync = measure(server, macs, windowSeconds, windows);
    report("sync: status save every 5 s and a fleet fetch on every push, per Mac", sync);
    for (const auto& mac : fleet) {
        if (!mac->diagnostics().startsWith(QLatin1String("SYNC: OK")) &&
            !mac->diagnostics().startsWith(QLatin1String("FETCH:")) &&
            !mac->diagnostics().startsWith(QLatin1String("ZONES:")))
            std::printf("  a Mac's last status line: %s\n", qPrintable(mac->diagnostics()));
    }
    return 0;
}
