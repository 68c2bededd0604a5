// Many Macs on one PostgreSQL server, as the application's sync runs them: each saves its status
// every 5 s (a changed charge each time) and fetches the fleet's changes on the pushes as the fleet
// link does; the Macs belong to users of ten Macs each, each user its own database role, and run in
// several processes (as many as a hundred Macs each), as many machines would. A user's Macs save in
// turn, spread over the cycle as independent machines' saves are on average. The users share one
// database, or are spread over several of the one server. After it, in the same run, two
// references (`ReferenceClients`), as many clients each at the Macs' places and moments: the floor,
// a bare upsert of the same bytes every 5 s, and the notice reference, the same upsert sending a
// notice of the same length to the user's listening clients.
//
// For each, over windows of equal length: the writes per second the server held (of the Macs' 1 per
// 5 s each), the server's CPU (every process of the server, by the scheduler's nanoseconds, those
// that ended within the window too, as a share of one core) and that CPU per save, with everything
// the save causes (the pushes, the other Macs' fetches), and the clients' wakeups and CPU per Mac
// (the processes that hold them, every thread). For the sync also the pushes that asked for a
// fetch and the fetches per save (a push that carried the save's record asks for none) and the
// propagation: from a save's moment (its record's last update) to its arrival in another Mac of
// the user, over every such arrival. Min, median and max over the windows. And where the server's
// time goes: the Macs' sessions (their saves and fetches, the notices' sending, and each session's
// wake for every notice sent in its database, whatever its channel) and the server's own
// processes. The machine's load averages go with each.
//
// With STATEMENTS at 1 the server counts its statements (pg_stat_statements), and each run lists
// what its clients ran over the windows: each statement's calls per save and its mean time to plan
// and to run, on the server's clock.
//
// With --start MACS, the start of a fleet instead: MACS Macs started in the same moment, with the
// application's spread of their first connections and without it, and beside them a bare client
// opening as many connections at the same rate: the connections the server refused (by kind) and
// the time until every Mac had saved once (every connection was open).
//
// Usage: bench_fleet_load [WINDOW_SECONDS (20)] [WINDOWS (3)] [MACS (20)] [PROCESSES (0: a hundred Macs each)]
//                         [DATABASES (1)] [STATEMENTS (0)]
//        bench_fleet_load --start MACS
#include "bench/support/SavingMac.h"
#include "core/sync/CloudKitManager.h"
#include "platform/cloud/PostgresRecordStore.h"
#include "tools/harness/EventLoopWait.h"
#include "tools/harness/PostgresCluster.h"
#include "tools/harness/ProcessEnd.h"
#include "tools/harness/ProcessFigures.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

constexpr double kCycleSeconds = benchsupport::SavingMac::kCycleSeconds;
constexpr int kMacsPerUser = 10;
constexpr int kMacsPerProcess = 100;
// The first saves make the zones, the subscriptions and the registries; then the steady state.
constexpr int kWarmUpCycles = 4;
// The Macs of a process start one after another, this far apart, as machines do: hundreds of
// connections asked for at once would take the server longer than a connection's time-out.
constexpr int kStartSpacingMs = 50;

void idleFor(int ms) {
    harness::waitFor([] { return false; }, ms, 1000);
}

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

qint64 msOf(platform::WallTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

int userOf(int mac) {
    return mac / kMacsPerUser;
}

QString roleOf(int mac) {
    return QStringLiteral("brx_u%1").arg(userOf(mac));
}

// Where in the cycle a Mac saves, of `total` places: each user's Macs a tenth of the cycle apart,
// the users' in turn between them.
int placeInCycle(int mac, int total) {
    const int users = (total + kMacsPerUser - 1) / kMacsPerUser;
    return (mac % kMacsPerUser) * users + userOf(mac);
}

// What the server's processes are, as far as the split of its time goes.
enum class ProcessKind { Session, Server };
constexpr int kProcessKinds = 2;

// The server's client sessions by process id: each of the application's is a Mac's, which its
// statements and its push listener share. Every other process (the bare clients', the benchmark's
// own, the server's) counts as the server's.
std::map<qint64, ProcessKind> sessionKinds(harness::PostgresCluster& cluster, const QString& database) {
    std::map<qint64, ProcessKind> kinds;
    const QString listed = cluster.scalar(
        database, QStringLiteral("SELECT string_agg(pid::text, ',') FROM pg_stat_activity "
                                 "WHERE backend_type = 'client backend' AND application_name = 'brenmoralix'"));
    for (const QString& pid : listed.split(QLatin1Char(','), Qt::SkipEmptyParts))
        kinds[pid.toLongLong()] = ProcessKind::Session;
    return kinds;
}

// One window: its span on the wall clock, the server's CPU seconds and the transactions it ended
// (each statement outside a transaction is one) in it.
struct Window {
    qint64 startMs = 0;
    qint64 endMs = 0;
    double serverCpuSeconds = 0;
    // The same by the kind of process (`ProcessKind`).
    std::array<double, kProcessKinds> cpuSecondsOf{};
    qint64 transactions = 0;
    // The clients' wakeups and CPU seconds, over the processes that hold them.
    qint64 clientWakeups = 0;
    double clientCpuSeconds = 0;
};

// The processes that hold the clients: their threads' switches and their CPU time so far.
struct ClientFigures {
    std::vector<QMap<QString, harness::ThreadSwitches>> threads;
    qint64 cpuNanoseconds = 0;
};

ClientFigures clientFigures(const std::vector<qint64>& pids) {
    ClientFigures figures;
    for (qint64 pid : pids) {
        figures.threads.push_back(harness::threadsOf(pid));
        figures.cpuNanoseconds += std::max<qint64>(0, harness::cpuNanoseconds(pid));
    }
    return figures;
}

std::vector<Window> measure(harness::PostgresCluster& cluster, const QString& database, int windowSeconds, int windows,
                            const std::vector<qint64>& clientPids) {
    const qint64 serverPid = cluster.serverProcessId();
    // The server's count, which its sessions add to at most a second or so late.
    const auto transactions = [&] {
        return cluster
            .scalar(database, QStringLiteral("SELECT sum(xact_commit + xact_rollback) FROM pg_stat_database "
                                             "WHERE datname LIKE 'brx_test_%'"))
            .toLongLong();
    };
    std::vector<Window> results;
    const auto total = [](const std::map<qint64, qint64>& nanoseconds) {
        qint64 sum = 0;
        for (const auto& [pid, ns] : nanoseconds)
            sum += ns;
        return sum;
    };
    for (int i = 0; i < windows; ++i) {
        Window window;
        // The counts' own sessions (each a process of the server) come before and after the window.
        const qint64 transactionsBefore = transactions();
        const std::map<qint64, qint64> before = harness::cpuNanosecondsWithChildren(serverPid);
        const ClientFigures clientsBefore = clientFigures(clientPids);
        window.startMs = nowMs();
        idleFor(windowSeconds * 1000);
        window.endMs = nowMs();
        const ClientFigures clientsAfter = clientFigures(clientPids);
        for (std::size_t p = 0; p < clientPids.size(); ++p)
            window.clientWakeups += harness::wakeupsBetween(clientsBefore.threads[p], clientsAfter.threads[p]);
        window.clientCpuSeconds = double(clientsAfter.cpuNanoseconds - clientsBefore.cpuNanoseconds) / 1e9;
        const std::map<qint64, qint64> after = harness::cpuNanosecondsWithChildren(serverPid);
        const std::map<qint64, ProcessKind> kinds = sessionKinds(cluster, database);
        // Whatever ended within the window (a session, an autovacuum worker) counts too, in the
        // server's count of its ended children.
        window.serverCpuSeconds = double(total(after) - total(before)) / 1e9;
        double sessions = 0;
        for (const auto& [pid, ns] : after) {
            const auto known = before.find(pid);
            // A session that began within the window counts from its start.
            if (pid != harness::kEndedChildren)
                sessions += kinds.count(pid) ? double(ns - (known != before.end() ? known->second : 0)) / 1e9 : 0;
        }
        window.cpuSecondsOf[std::size_t(ProcessKind::Session)] = sessions;
        window.cpuSecondsOf[std::size_t(ProcessKind::Server)] = window.serverCpuSeconds - sessions;
        // Less the two of the count itself.
        window.transactions = transactions() - transactionsBefore - 2;
        results.push_back(window);
    }
    return results;
}

// What happened over the run: each confirmed save's moment, each arrival's moment and delay, and
// each push a Mac took and each fetch it began.
struct Events {
    std::vector<qint64> saves;
    std::vector<std::pair<qint64, qint64>> arrivals;
    std::vector<qint64> pushes;
    std::vector<qint64> fetches;
};

double percentile(std::vector<qint64> values, double share) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return double(values[std::min(values.size() - 1, std::size_t(share * double(values.size())))]);
}

void line(const char* name, std::vector<double> values, const char* unit) {
    std::sort(values.begin(), values.end());
    std::printf("  %-34s min %9.2f  median %9.2f  max %9.2f %s\n", name, values.front(), values[values.size() / 2],
                values.back(), unit);
}

// Per window: the writes held, the CPU, the CPU per save, the clients' wakeups and CPU; with pushes,
// those and the fetches per save; with arrivals, their delays.
void report(const char* what, const std::vector<Window>& windows, const Events& events, int macs) {
    std::vector<double> writes, cpu, perSave, statements, wakeups, clientCpu, pushes, fetches, p50, p99;
    std::array<std::vector<double>, kProcessKinds> perSaveOf;
    for (const Window& w : windows) {
        const double seconds = double(w.endMs - w.startMs) / 1000.0;
        const auto saves = std::count_if(events.saves.begin(), events.saves.end(),
                                         [&](qint64 at) { return at >= w.startMs && at < w.endMs; });
        writes.push_back(double(saves) / seconds);
        cpu.push_back(100.0 * w.serverCpuSeconds / seconds);
        perSave.push_back(saves > 0 ? 1000.0 * w.serverCpuSeconds / double(saves) : 0);
        for (int kind = 0; kind < kProcessKinds; ++kind)
            perSaveOf[kind].push_back(saves > 0 ? 1000.0 * w.cpuSecondsOf[kind] / double(saves) : 0);
        statements.push_back(saves > 0 ? double(w.transactions) / double(saves) : 0);
        wakeups.push_back(double(w.clientWakeups) / seconds / macs);
        clientCpu.push_back(100.0 * w.clientCpuSeconds / seconds / macs);
        const auto within = [&](const std::vector<qint64>& moments) {
            return double(std::count_if(moments.begin(), moments.end(),
                                        [&](qint64 at) { return at >= w.startMs && at < w.endMs; }));
        };
        pushes.push_back(saves > 0 ? within(events.pushes) / double(saves) : 0);
        fetches.push_back(saves > 0 ? within(events.fetches) / double(saves) : 0);
        std::vector<qint64> delays;
        for (const auto& [at, delay] : events.arrivals) {
            if (at >= w.startMs && at < w.endMs)
                delays.push_back(delay);
        }
        p50.push_back(percentile(delays, 0.5));
        p99.push_back(percentile(delays, 0.99));
    }
    std::printf("%s\n", what);
    char held[64];
    std::snprintf(held, sizeof held, "per second (of %.0f)", macs / kCycleSeconds);
    line("writes held", writes, held);
    line("server CPU", cpu, "% of one core");
    line("server CPU per save", perSave, "ms");
    if (!events.arrivals.empty()) {
        line("  of which the Macs' sessions'", perSaveOf[int(ProcessKind::Session)], "ms");
        line("  of which the server's own", perSaveOf[int(ProcessKind::Server)], "ms");
    }
    line("server transactions per save", statements, "");
    line("client wakeups per Mac", wakeups, "per second");
    line("client CPU per Mac", clientCpu, "% of one core");
    if (!events.pushes.empty()) {
        line("pushes that asked for a fetch, per save", pushes, "");
        line("fetches per save", fetches, "");
    }
    if (!events.arrivals.empty()) {
        line("propagation p50", p50, "ms");
        line("propagation p99", p99, "ms");
    }
}

// What the references write: the bytes of a status record as the sync stored it, and the length of
// the text its notice carried after the change number.
struct Payload {
    QByteArray fields;
    QByteArray sealed;
    qint64 size = 0;
    qsizetype noticeText = 0;
};

// The references, measured as the sync is: as many clients as Macs, each on a connection of its own
// in its user's database and saving at its Mac's moment every 5 s, with one prepared statement that
// upserts the record's bytes into a table of the same columns that has its key alone (no row
// security, no other index, no trigger, no counter). The floor is that upsert. The notice reference
// sends with it, in the same statement, a notice of the same length on its user's channel, to which
// each client of the user listens, doing nothing with what it hears but take it in: what PostgreSQL
// itself costs for a save and the notices it sends.
class ReferenceClients {
public:
    enum class Kind { Floor, Notice };

    ReferenceClients(Kind kind, const QStringList& uris, const Payload& payload) : kind_(kind), payload_(payload) {
        const int count = int(uris.size());
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, uri = uris[i], i, count] { run(uri, i, count); });
    }
    ~ReferenceClients() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        for (std::thread& thread : threads_)
            thread.join();
    }
    bool failed() const { return failed_; }
    Events events() {
        std::lock_guard lock(mutex_);
        return Events{saves_, {}, {}, {}};
    }

    // The table the references write, in each database.
    static QString tableStatement() {
        return QStringLiteral("CREATE TABLE brx_reference (owner TEXT NOT NULL, zone TEXT NOT NULL, name TEXT NOT "
                              "NULL, type TEXT NOT NULL, fields TEXT, sealed TEXT, seq BIGINT NOT NULL, size BIGINT "
                              "NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, origin TEXT NOT NULL, PRIMARY KEY (owner, "
                              "zone, name))");
    }

private:
    void run(const QString& uri, int index, int count) {
        PGconn* conn = PQconnectdb(uri.toUtf8().constData());
        const QByteArray upsert =
            "INSERT INTO brx_reference (owner, zone, name, type, fields, sealed, seq, size, origin) "
            "VALUES ($1, 'BrenmoralixSync', $2, 'DeviceStatus', $3, $4, $5, $6, 'o') "
            "ON CONFLICT (owner, zone, name) DO UPDATE SET fields = excluded.fields, sealed = excluded.sealed, "
            "seq = excluded.seq, size = excluded.size, origin = excluded.origin";
        const QByteArray statement =
            kind_ == Kind::Floor
                ? upsert
                : "WITH saved AS (" + upsert + " RETURNING seq) SELECT pg_notify($7, saved.seq::text || $8) FROM saved";
        const QByteArray owner = roleOf(index).toUtf8();
        const QByteArray channel = "brx_reference_" + owner;
        const QByteArray text = ' ' + QByteArray(payload_.noticeText, 'n');
        bool ok = PQstatus(conn) == CONNECTION_OK;
        const auto succeeded = [](PGresult* result) {
            const ExecStatusType status = PQresultStatus(result);
            PQclear(result);
            return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        };
        ok = ok && succeeded(PQprepare(conn, "save", statement.constData(), 0, nullptr));
        if (kind_ == Kind::Notice)
            ok = ok && succeeded(PQexec(conn, "LISTEN " + channel));
        const QByteArray name = "DeviceStatus_REFERENCE" + QByteArray::number(index);
        const QByteArray sizeText = QByteArray::number(payload_.size);
        auto next = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(int(kCycleSeconds * 1000 * placeInCycle(index, count) / count));
        long long seq = 0;
        while (ok && !stopping()) {
            // Until the next save: take in the notices as they come, in a wake for each.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            if (left.count() > 0) {
                pollfd fd{PQsocket(conn), POLLIN, 0};
                if (::poll(&fd, 1, int(std::min<qint64>(left.count(), 200))) > 0) {
                    ok = PQconsumeInput(conn) != 0;
                    while (PGnotify* notice = PQnotifies(conn))
                        PQfreemem(notice);
                }
                continue;
            }
            const QByteArray seqText = QByteArray::number(++seq);
            const char* values[] = {owner.constData(),           name.constData(),    payload_.fields.constData(),
                                    payload_.sealed.constData(), seqText.constData(), sizeText.constData(),
                                    channel.constData(),         text.constData()};
            ok = succeeded(PQexecPrepared(conn, "save", kind_ == Kind::Floor ? 6 : 8, values, nullptr, nullptr, 0));
            while (PGnotify* notice = PQnotifies(conn))
                PQfreemem(notice);
            next += std::chrono::milliseconds(int(kCycleSeconds * 1000));
            if (ok) {
                std::lock_guard lock(mutex_);
                saves_.push_back(nowMs());
            }
        }
        if (!ok && !stopping())
            failed_ = true;
        PQfinish(conn);
    }

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    const Kind kind_;
    const Payload payload_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::atomic<bool> failed_{false};
    std::vector<qint64> saves_;
    std::vector<std::thread> threads_;
};

// The parts of a fleet of `macs` Macs, each a process of `program` for its share of them, started with
// the arguments `arguments(first Mac, count, part)`; what they write to standard error is dropped
// when `quiet`.
std::vector<std::unique_ptr<QProcess>>
startParts(const QString& program, int macs, int processes, const QProcessEnvironment& environment, bool quiet,
           const std::function<QStringList(int first, int count, int part)>& arguments) {
    std::vector<std::unique_ptr<QProcess>> parts;
    for (int p = 0; p < processes; ++p) {
        const int first = macs * p / processes;
        const int count = macs * (p + 1) / processes - first;
        auto part = std::make_unique<QProcess>();
        if (quiet)
            part->setStandardErrorFile(QProcess::nullDevice());
        else
            part->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        part->setProcessEnvironment(environment);
        part->start(program, arguments(first, count, p));
        parts.push_back(std::move(part));
    }
    return parts;
}

// One process of the fleet: Macs `first` to `first + count - 1` of `total`, for `seconds`, each
// user in one of `databases` in turn; what happened goes to `out`, a line for each event ("S <ms>": a
// save confirmed; "A <ms> <delay ms>": another Mac's save arrived).
int runFleetPart(const QString& uriTemplate, const QStringList& databases, int first, int count, int total, int seconds,
                 const QString& out) {
    QTemporaryDir folders;
    Events events;
    std::vector<std::unique_ptr<benchsupport::SavingMac>> fleet;
    for (int i = first; i < first + count; ++i) {
        const QString folder = folders.filePath(QString::number(i));
        QDir().mkpath(folder);
        platform::cloud::StoreSettings store;
        store.location = QString(uriTemplate)
                             .replace(QStringLiteral("@ROLE@"), roleOf(i))
                             .replace(QStringLiteral("@DATABASE@"), databases[userOf(i) % databases.size()]);
        store.encryptionKey = QByteArray(32, 'k');
        CloudKitManager::StatusValues status;
        status.percentage = 40 + i % 50;
        status.isCharging = true;
        status.thermalState = QStringLiteral("Nominal");
        status.chargeLimit = 80;
        const auto arrived = [&events](platform::WallTime saved, platform::WallTime at) {
            events.arrivals.emplace_back(msOf(at), msOf(at) - msOf(saved));
        };
        const auto saved = [&events] { events.saves.push_back(nowMs()); };
        const auto pushed = [&events] { events.pushes.push_back(nowMs()); };
        const auto fetched = [&events] { events.fetches.push_back(nowMs()); };
        fleet.push_back(
            std::make_unique<benchsupport::SavingMac>(benchsupport::SavingMac::Options{folder,
                                                                                       store,
                                                                                       QStringLiteral("Mac %1").arg(i),
                                                                                       status,
                                                                                       placeInCycle(i, total),
                                                                                       total,
                                                                                       true,
                                                                                       arrived,
                                                                                       saved,
                                                                                       pushed,
                                                                                       fetched,
                                                                                       {},
                                                                                       {}}));
        idleFor(kStartSpacingMs);
    }
    idleFor(seconds * 1000 - count * kStartSpacingMs);
    for (const auto& mac : fleet) {
        if (mac->diagnostics().startsWith(QLatin1String("CKERROR")))
            std::fprintf(stderr, "  a Mac's last status line: %s\n", qPrintable(mac->diagnostics()));
    }
    fleet.clear();
    QFile file(out);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 1;
    QTextStream stream(&file);
    for (qint64 at : events.saves)
        stream << "S " << at << '\n';
    for (const auto& [at, delay] : events.arrivals)
        stream << "A " << at << ' ' << delay << '\n';
    for (qint64 at : events.pushes)
        stream << "P " << at << '\n';
    for (qint64 at : events.fetches)
        stream << "F " << at << '\n';
    return 0;
}

// The statements the server ran since its count was last reset, the benchmark's own left out: each
// (over all roles and databases) with its calls, how often it was planned, and its total times to
// plan and to run.
struct Statement {
    QString text;
    qint64 calls = 0;
    qint64 plans = 0;
    double planMs = 0;
    double execMs = 0;
};

void resetStatements(harness::PostgresCluster& cluster, const QString& database) {
    cluster.scalar(database, QStringLiteral("SELECT pg_stat_statements_reset()"));
}

std::vector<Statement> statementsRan(harness::PostgresCluster& cluster, const QString& database) {
    // One row a line, its fields apart by a character no statement here holds.
    const QString listed = cluster.scalar(
        database,
        QStringLiteral(
            "SELECT string_agg(calls || chr(31) || plans || chr(31) || plan_ms || chr(31) || exec_ms || chr(31) "
            "|| regexp_replace(query, '\\s+', ' ', 'g'), chr(30) ORDER BY calls DESC) FROM (SELECT query, "
            "sum(calls) AS calls, sum(plans) AS plans, sum(total_plan_time) AS plan_ms, sum(total_exec_time) "
            "AS exec_ms FROM pg_stat_statements WHERE query NOT LIKE '%pg_stat%' GROUP BY query) AS ran"));
    std::vector<Statement> statements;
    for (const QString& row : listed.split(QChar(30), Qt::SkipEmptyParts)) {
        const QStringList fields = row.split(QChar(31));
        if (fields.size() == 5)
            statements.push_back(Statement{fields[4], fields[0].toLongLong(), fields[1].toLongLong(),
                                           fields[2].toDouble(), fields[3].toDouble()});
    }
    return statements;
}

void reportStatements(const std::vector<Statement>& statements, const std::vector<Window>& windows,
                      const Events& events) {
    const auto saves = std::count_if(events.saves.begin(), events.saves.end(), [&](qint64 at) {
        return at >= windows.front().startMs && at < windows.back().endMs;
    });
    if (saves == 0 || statements.empty())
        return;
    std::printf("  statements over the windows (%lld saves): calls per save, planned per call, mean ms to plan / "
                "run\n",
                static_cast<long long>(saves));
    double callsPerSave = 0;
    for (const Statement& statement : statements) {
        if (double(statement.calls) / double(saves) < 0.001)
            continue;
        callsPerSave += double(statement.calls) / double(saves);
        std::printf("    %7.3f  %4.2f  %6.3f / %6.3f  %s\n", double(statement.calls) / double(saves),
                    double(statement.plans) / double(statement.calls), statement.planMs / double(statement.calls),
                    statement.execMs / double(statement.calls), qPrintable(statement.text.left(150)));
    }
    std::printf("    %7.3f  in all\n", callsPerSave);
}

void readEvents(const QString& path, Events& events) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    while (!file.atEnd()) {
        const QList<QByteArray> parts = file.readLine().trimmed().split(' ');
        if (parts.size() == 2 && parts[0] == "S")
            events.saves.push_back(parts[1].toLongLong());
        else if (parts.size() == 2 && parts[0] == "P")
            events.pushes.push_back(parts[1].toLongLong());
        else if (parts.size() == 2 && parts[0] == "F")
            events.fetches.push_back(parts[1].toLongLong());
        else if (parts.size() == 3 && parts[0] == "A")
            events.arrivals.emplace_back(parts[1].toLongLong(), parts[2].toLongLong());
    }
}

// The bytes of the first user's newest status save as the sync stored them, and the length of what
// its notices carry after the change number, heard on the user's channel over a few of its saves.
Payload payloadOf(harness::PostgresCluster& cluster, const QString& database) {
    Payload payload;
    const QString newest = QStringLiteral("FROM brx_records WHERE owner = '%1' AND type = 'DeviceStatus' AND name <> "
                                          "'DeviceStatus_REGISTRY' ORDER BY seq DESC LIMIT 1")
                               .arg(roleOf(0));
    payload.fields = cluster.scalar(database, QStringLiteral("SELECT fields ") + newest).toUtf8();
    payload.sealed = cluster.scalar(database, QStringLiteral("SELECT sealed ") + newest).toUtf8();
    payload.size = cluster.scalar(database, QStringLiteral("SELECT size ") + newest).toLongLong();
    // The channel as the record store names it under the account's key (the Macs' 32 bytes of 'k').
    harness::PostgresSession listener(cluster.uri(database));
    listener.run(QStringLiteral("LISTEN ") + platform::cloud::postgresPushChannel(QByteArray(32, 'k'), roleOf(0)));
    std::vector<qint64> lengths;
    harness::waitFor(
        [&] {
            for (const QByteArray& text : listener.noticeTexts()) {
                if (const qsizetype space = text.indexOf(' '); space > 0)
                    lengths.push_back(text.size() - space - 1);
            }
            return lengths.size() >= 20;
        },
        int(kCycleSeconds * 1000) * 2, 50);
    std::sort(lengths.begin(), lengths.end());
    payload.noticeText = lengths.empty() ? 0 : lengths[lengths.size() / 2];
    return payload;
}

// The start of a fleet: every Mac of a part started in the same moment (a power cut's end, or a
// server's start with its Macs waiting), as the application starts, each with its listener, and run
// until each has saved once. Writes "F <ms>" for each Mac's first save and "R <ms> <why>" for each
// time a Mac's database could not be opened. With `spread`, the application's spread of its first
// connection; without it, every Mac connects at once.
int runStartPart(const QString& uriTemplate, const QString& database, int first, int count, bool spread,
                 qint64 startAtMs, int seconds, const QString& out) {
    QTemporaryDir folders;
    std::mutex mutex;
    std::vector<std::pair<qint64, QString>> refusals;
    std::vector<qint64> firstSaves;
    std::vector<std::unique_ptr<benchsupport::SavingMac>> fleet;
    idleFor(int(std::max<qint64>(0, startAtMs - nowMs())));
    for (int i = first; i < first + count; ++i) {
        const QString folder = folders.filePath(QString::number(i));
        QDir().mkpath(folder);
        benchsupport::SavingMac::Options options;
        options.folder = folder;
        options.store.location = QString(uriTemplate)
                                     .replace(QStringLiteral("@ROLE@"), roleOf(i))
                                     .replace(QStringLiteral("@DATABASE@"), database);
        options.store.encryptionKey = QByteArray(32, 'k');
        options.hostName = QStringLiteral("Mac %1").arg(i);
        options.status.percentage = 40 + i % 50;
        options.status.isCharging = true;
        options.status.thermalState = QStringLiteral("Nominal");
        options.fetchOnPush = true;
        options.startSpread = spread ? CloudKitManager::kStartSpread : platform::Duration{};
        auto saved = std::make_shared<bool>(false);
        options.saved = [saved, &firstSaves] {
            if (!std::exchange(*saved, true))
                firstSaves.push_back(nowMs());
        };
        options.refused = [&mutex, &refusals](const QString& why) {
            const std::lock_guard lock(mutex);
            refusals.emplace_back(nowMs(), why);
        };
        fleet.push_back(std::make_unique<benchsupport::SavingMac>(std::move(options)));
    }
    harness::waitFor([&] { return int(firstSaves.size()) >= count; }, seconds * 1000, 100);
    fleet.clear();
    QFile file(out);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 1;
    QTextStream stream(&file);
    for (qint64 at : firstSaves)
        stream << "F " << at << '\n';
    for (const auto& [at, why] : refusals)
        stream << "R " << at << ' ' << why.simplified() << '\n';
    return 0;
}

// Why a connection was refused, in a word: its connection time-out ran out, the server's socket took
// no more (EAGAIN), the server had no room, or anything else.
QString refusalKind(const QString& why) {
    if (why.contains(QLatin1String("timeout expired")))
        return QStringLiteral("time-outs");
    if (why.contains(QLatin1String("Resource temporarily unavailable")))
        return QStringLiteral("EAGAIN");
    if (why.contains(QLatin1String("too many clients")) || why.contains(QLatin1String("remaining connection slots")))
        return QStringLiteral("too many clients");
    return QStringLiteral("other");
}

// The refusals and the moments each client was through (its first save, or its connection), from
// the start: what the start line prints.
void reportStart(const char* what, qint64 startMs, const std::vector<qint64>& through, int clients,
                 const std::vector<std::pair<qint64, QString>>& refusals) {
    std::map<QString, int> kinds;
    for (const auto& [at, why] : refusals)
        ++kinds[refusalKind(why)];
    QStringList parts;
    for (const auto& [kind, n] : kinds)
        parts.append(QStringLiteral("%1 %2").arg(n).arg(kind));
    std::vector<qint64> after;
    for (qint64 at : through)
        after.push_back(at - startMs);
    std::sort(after.begin(), after.end());
    std::printf("%s\n  refused connections %d (%s)\n", what, int(refusals.size()),
                parts.isEmpty() ? "none" : qPrintable(parts.join(QStringLiteral(", "))));
    if (int(after.size()) < clients)
        std::printf("  only %d of %d through within the run\n", int(after.size()), clients);
    if (!after.empty())
        std::printf("  through: median %.2f s, all %.2f s after the start\n", double(after[after.size() / 2]) / 1000.0,
                    double(after.back()) / 1000.0);
}

// A bare client at the Macs' places: `uris.size()` connections, each opened at the start or, with
// `spread`, at a moment drawn over the application's spread, as the Macs' first connections come;
// one refused is opened again a second later. Each is held until all are open.
void bareStart(const QStringList& uris, bool spread, const char* what) {
    std::mutex mutex;
    std::vector<std::pair<qint64, QString>> refusals;
    std::vector<qint64> open;
    std::atomic<int> opened{0};
    const qint64 startMs = nowMs() + 1000;
    const qint64 spreadMs =
        spread ? std::chrono::duration_cast<std::chrono::milliseconds>(CloudKitManager::kStartSpread).count() : 0;
    std::vector<std::thread> clients;
    for (const QString& uri : uris) {
        const qint64 at = startMs + (spreadMs > 0 ? qint64(QRandomGenerator::global()->bounded(spreadMs)) : 0);
        clients.emplace_back([&, at, conninfo = (uri + QStringLiteral("&connect_timeout=5")).toUtf8()] {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max<qint64>(0, at - nowMs())));
            PGconn* conn = nullptr;
            for (;;) {
                conn = PQconnectdb(conninfo.constData());
                if (PQstatus(conn) == CONNECTION_OK)
                    break;
                {
                    const std::lock_guard lock(mutex);
                    refusals.emplace_back(nowMs(), QString::fromUtf8(PQerrorMessage(conn)));
                }
                PQfinish(conn);
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            {
                const std::lock_guard lock(mutex);
                open.push_back(nowMs());
            }
            ++opened;
            while (opened < int(uris.size()))
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            PQfinish(conn);
        });
    }
    for (std::thread& client : clients)
        client.join();
    reportStart(what, startMs, open, int(uris.size()), refusals);
}

// `bench_fleet_load --start MACS`: the Macs started together with the application's spread, then
// without it (every Mac at once), each on a fresh database; beside them a bare client opening as many
// connections at the same rate, spread and at once.
int runStart(const QString& program, int macs) {
    const int processes = std::max(1, (macs + kMacsPerProcess - 1) / kMacsPerProcess);
    const int users = (macs + kMacsPerUser - 1) / kMacsPerUser;
    harness::PostgresCluster cluster;
    cluster.setMaxConnections(macs + 50);
    if (!cluster.start()) {
        std::fprintf(stderr, "PostgreSQL did not start: %s\n", qPrintable(cluster.error()));
        return 1;
    }
    std::printf("a start of %d Macs of %d users in %d processes on one server (load: %s)\n", macs, users, processes,
                harness::loadAverage().constData());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.info=false"));
    bool rolesMade = false;
    for (const bool spread : {true, false}) {
        const QString database = cluster.createDatabase();
        if (database.isEmpty()) {
            std::fprintf(stderr, "no database: %s\n", qPrintable(cluster.error()));
            return 1;
        }
        for (int user = 0; user < users && !rolesMade; ++user) {
            if (!cluster.exec(database,
                              QStringLiteral("CREATE ROLE %1 LOGIN IN ROLE brx_users").arg(roleOf(user * 10)))) {
                std::fprintf(stderr, "no role: %s\n", qPrintable(cluster.error()));
                return 1;
            }
        }
        rolesMade = true;
        QTemporaryDir outputs;
        const qint64 startAtMs = nowMs() + 3000;
        constexpr int kRunSeconds = 180;
        // A thousand Macs that cannot connect say so each: their lines would drown the report.
        const std::vector<std::unique_ptr<QProcess>> parts =
            startParts(program, macs, processes, environment, true, [&](int first, int count, int p) {
                return QStringList{QStringLiteral("--start-part"),
                                   cluster.uri(QStringLiteral("@DATABASE@"), QStringLiteral("@ROLE@")),
                                   database,
                                   QString::number(first),
                                   QString::number(count),
                                   QString::number(int(spread)),
                                   QString::number(startAtMs),
                                   QString::number(kRunSeconds),
                                   outputs.filePath(QString::number(p))};
            });
        std::vector<qint64> through;
        std::vector<std::pair<qint64, QString>> refusals;
        for (int p = 0; p < processes; ++p) {
            if (const QString failure = harness::endFailure(*parts[p], (kRunSeconds + 120) * 1000); !failure.isEmpty())
                std::fprintf(stderr, "start process %d failed: %s\n", p, qPrintable(failure));
            QFile file(outputs.filePath(QString::number(p)));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            while (!file.atEnd()) {
                const QByteArray row = file.readLine().trimmed();
                if (row.startsWith("F "))
                    through.push_back(row.mid(2).toLongLong());
                else if (row.startsWith("R ")) {
                    const qsizetype space = row.indexOf(' ', 2);
                    refusals.emplace_back(row.mid(2, space - 2).toLongLong(), QString::fromUtf8(row.mid(space + 1)));
                }
            }
        }
        reportStart(spread ? "Macs, the first connection spread over the application's 5 s"
                           : "Macs, every first connection at once (the start without the spread)",
                    startAtMs, through, macs, refusals);
        std::fflush(stdout);
    }
    const QString database = cluster.createDatabase();
    QStringList uris;
    for (int i = 0; i < macs; ++i)
        uris.append(cluster.uri(database, roleOf(i)));
    bareStart(uris, true, "bare client, as many connections at the same rate (spread over 5 s)");
    bareStart(uris, false, "bare client, as many connections at once");
    std::printf("load after: %s\n", harness::loadAverage().constData());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 10 && args[1] == QLatin1String("--start-part"))
        return runStartPart(args[2], args[3], args[4].toInt(), args[5].toInt(), args[6].toInt() != 0,
                            args[7].toLongLong(), args[8].toInt(), args[9]);
    if (args.size() == 3 && args[1] == QLatin1String("--start"))
        return runStart(app.applicationFilePath(), args[2].toInt());
    if (args.size() == 9 && args[1] == QLatin1String("--fleet-part"))
        return runFleetPart(args[2], args[3].split(QLatin1Char(',')), args[4].toInt(), args[5].toInt(), args[6].toInt(),
                            args[7].toInt(), args[8]);

    const int windowSeconds = argc > 1 ? QByteArray(argv[1]).toInt() : 20;
    const int windows = argc > 2 ? QByteArray(argv[2]).toInt() : 3;
    const int macs = argc > 3 ? QByteArray(argv[3]).toInt() : 20;
    // 0: a process for each hundred Macs.
    const int asked = argc > 4 ? QByteArray(argv[4]).toInt() : 0;
    const int processes = asked > 0 ? asked : std::max(1, (macs + kMacsPerProcess - 1) / kMacsPerProcess);
    const int databaseCount = argc > 5 ? std::max(1, QByteArray(argv[5]).toInt()) : 1;
    const bool listStatements = argc > 6 && QByteArray(argv[6]).toInt() != 0;
    const int users = (macs + kMacsPerUser - 1) / kMacsPerUser;

    harness::PostgresCluster cluster;
    // Each Mac holds one connection, which its push listener shares.
    cluster.setMaxConnections(macs + 50);
    if (listStatements)
        cluster.setServerOptions(QStringLiteral("-c shared_preload_libraries=pg_stat_statements "
                                                "-c pg_stat_statements.track_planning=on"));
    if (!cluster.start()) {
        std::fprintf(stderr, "PostgreSQL did not start: %s\n", qPrintable(cluster.error()));
        return 1;
    }
    QStringList databases;
    for (int d = 0; d < databaseCount; ++d) {
        databases.append(cluster.createDatabase());
        if (databases.back().isEmpty()) {
            std::fprintf(stderr, "no database: %s\n", qPrintable(cluster.error()));
            return 1;
        }
    }
    const QString database = databases.front();
    for (const QString& each : databases) {
        if (!cluster.exec(each, ReferenceClients::tableStatement())) {
            std::fprintf(stderr, "no reference table: %s\n", qPrintable(cluster.error()));
            return 1;
        }
    }
    if (listStatements && !cluster.exec(database, QStringLiteral("CREATE EXTENSION pg_stat_statements"))) {
        std::fprintf(stderr, "no statement counts: %s\n", qPrintable(cluster.error()));
        return 1;
    }
    for (int user = 0; user < users; ++user) {
        if (!cluster.exec(database, QStringLiteral("CREATE ROLE %1 LOGIN IN ROLE brx_users").arg(roleOf(user * 10)))) {
            std::fprintf(stderr, "no role: %s\n", qPrintable(cluster.error()));
            return 1;
        }
    }
    std::printf("%d Macs of %d users (%d each) in %d processes and %d databases, one save every %.0f s each; %d "
                "windows of %d s\n",
                macs, users, kMacsPerUser, processes, databaseCount, kCycleSeconds, windows, windowSeconds);

    QTemporaryDir outputs;
    // Past the last window, so that no Mac's connections end within one.
    const int startSeconds = (kMacsPerProcess * kStartSpacingMs + 999) / 1000;
    const int runSeconds = startSeconds + int(kCycleSeconds) * kWarmUpCycles + windows * windowSeconds + 25;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A line for every push of every Mac would drown the report.
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.info=false"));
    const std::vector<std::unique_ptr<QProcess>> parts =
        startParts(app.applicationFilePath(), macs, processes, environment, false, [&](int first, int count, int p) {
            return QStringList{
                QStringLiteral("--fleet-part"),   cluster.uri(QStringLiteral("@DATABASE@"), QStringLiteral("@ROLE@")),
                databases.join(QLatin1Char(',')), QString::number(first),
                QString::number(count),           QString::number(macs),
                QString::number(runSeconds),      outputs.filePath(QString::number(p))};
        });
    idleFor(startSeconds * 1000 + int(kCycleSeconds * 1000) * kWarmUpCycles);
    std::vector<qint64> partPids;
    for (const auto& part : parts)
        partPids.push_back(part->processId());
    if (listStatements)
        resetStatements(cluster, database);
    const std::vector<Window> sync = measure(cluster, database, windowSeconds, windows, partPids);
    const std::vector<Statement> statements =
        listStatements ? statementsRan(cluster, database) : std::vector<Statement>{};
    const Payload payload = payloadOf(cluster, database);
    Events events;
    for (int p = 0; p < processes; ++p) {
        if (const QString failure = harness::endFailure(*parts[p], 300000); !failure.isEmpty())
            std::fprintf(stderr, "fleet process %d failed: %s\n", p, qPrintable(failure));
        readEvents(outputs.filePath(QString::number(p)), events);
    }
    std::printf("load while the sync ran: %s\n", harness::loadAverage().constData());
    report("sync: status save every 5 s and the fleet's changes on the pushes, per Mac", sync, events, macs);
    reportStatements(statements, sync, events);
    std::fflush(stdout);
    if (payload.fields.isEmpty() || payload.noticeText == 0) {
        std::fprintf(stderr, "no record or notice of the sync to take the references' bytes from\n");
        return 1;
    }
    std::printf("the references write %lld bytes of fields and %lld sealed (size %lld), and send %lld after the "
                "change number\n",
                static_cast<long long>(payload.fields.size()), static_cast<long long>(payload.sealed.size()),
                static_cast<long long>(payload.size), static_cast<long long>(payload.noticeText));
    // Each client where its Mac was, as the administrator.
    QStringList uris;
    for (int i = 0; i < macs; ++i)
        uris.append(cluster.uri(databases[userOf(i) % databases.size()]));
    const std::array<std::pair<ReferenceClients::Kind, const char*>, 2> references{
        {{ReferenceClients::Kind::Floor, "floor: bare upsert of the same bytes every 5 s per client"},
         {ReferenceClients::Kind::Notice, "notice reference: the same upsert with a notice of the same length, "
                                          "each client listening on its user's channel"}}};
    for (const auto& [kind, what] : references) {
        ReferenceClients clients(kind, uris, payload);
        idleFor(int(kCycleSeconds * 1000) * 2);
        if (listStatements)
            resetStatements(cluster, database);
        // The clients are threads of this process.
        const std::vector<Window> measured =
            measure(cluster, database, windowSeconds, windows, {qint64(QCoreApplication::applicationPid())});
        if (clients.failed()) {
            std::fprintf(stderr, "a reference client failed\n");
            return 1;
        }
        std::printf("load: %s\n", harness::loadAverage().constData());
        report(what, measured, clients.events(), macs);
        if (listStatements)
            reportStatements(statementsRan(cluster, database), measured, clients.events());
        std::fflush(stdout);
    }
    return 0;
}
