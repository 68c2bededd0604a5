#include "bench/support/BenchMain.h"
#include "platform/cloud/RecordStore.h"
#include "tools/harness/PostgresCluster.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <condition_variable>
#include <mutex>

// What one status save costs on each backend (the stored record read, then a save that only
// succeeds when the server's copy is unchanged), beside the floor: one bare upsert of the same bytes through the same
// driver. And how long another client's save takes to reach a listener through the push.
namespace {

using namespace platform::cloud;

enum Backend { kSqlite = 0, kPostgres = 1 };

harness::PostgresCluster& cluster() {
    static harness::PostgresCluster instance;
    static const bool started = instance.start();
    if (!started)
        qFatal("PostgreSQL did not start: %s", qPrintable(instance.error()));
    return instance;
}

struct Place {
    QTemporaryDir dir;
    QString database;
    StoreSettings settings;

    explicit Place(int backend) {
        settings.encryptionKey = QByteArray(32, 'k');
        if (backend == kSqlite) {
            settings.location = dir.filePath(QStringLiteral("records.sqlite"));
            settings.account = QStringLiteral("bench");
        } else {
            database = cluster().createDatabase();
            settings.location = cluster().uri(database, QStringLiteral("brx_alice"));
        }
    }
};

const QString kZone = QStringLiteral("BrenmoralixSync");

const RecordID kStatusID{kZone, QStringLiteral("DeviceStatus_BENCH")};

// A status save as this Mac makes it: the stored record read, its status keys set, and saved only if
// unchanged on the server since that read.
Result<Record> saveStatus(RecordStore& store, double percentage) {
    return store.fetchAndSave(kStatusID, [percentage](const Result<Record>& fetched) {
        Record record = fetched.ok() ? fetched.value() : Record(QStringLiteral("DeviceStatus"), kStatusID);
        record.setValue(QStringLiteral("percentage"), percentage);
        record.setValue(QStringLiteral("isCharging"), true);
        record.setValue(QStringLiteral("thermalState"), QStringLiteral("Nominal"));
        record.setValue(QStringLiteral("deviceName"), QStringLiteral("Bench Mac"));
        record.setValue(QStringLiteral("lastUpdate"), platform::WallTime(std::chrono::seconds(1'765'000'000)));
        record.setValue(QStringLiteral("platform"), QStringLiteral("macOS"));
        return record;
    });
}

void BM_StatusSave(benchmark::State& state) {
    Place place(int(state.range(0)));
    auto store = std::move(openStore(place.settings).value());
    store->saveZone(kZone);
    double percentage = 0;
    for (auto _ : state) {
        if (!saveStatus(*store, percentage += 0.5).ok())
            state.SkipWithError("save failed");
    }
}

// The floor: the bytes a status save stores, written by one bare upsert through the same driver
// and connection settings (WAL, synchronous NORMAL, a busy timeout, no lock around each call), no
// fetch, no tag check, no change counter.
void BM_BareUpsert(benchmark::State& state) {
    Place place(int(state.range(0)));
    {
        auto store = std::move(openStore(place.settings).value());
        store->saveZone(kZone);
        saveStatus(*store, 50.5);
    }
    const char* read = "SELECT fields, size FROM brx_records WHERE name = 'DeviceStatus_BENCH'";
    const char* sql = "INSERT INTO brx_records (owner, zone, name, type, fields, seq, size, origin) "
                      "VALUES ('bench', 'BrenmoralixSync', 'DeviceStatus_BENCH', 'DeviceStatus', $1, $2, $3, 'o') "
                      "ON CONFLICT (owner, zone, name) DO UPDATE SET fields = excluded.fields, seq = excluded.seq";
    long long seq = 1'000'000;
    if (state.range(0) == kSqlite) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(place.settings.location.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr);
        sqlite3_busy_timeout(db, place.settings.busyTimeoutMs);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        QByteArray fields;
        long long size = 0;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, read, -1, &stmt, nullptr);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            fields =
                QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), sqlite3_column_bytes(stmt, 0));
            size = sqlite3_column_int64(stmt, 1);
        }
        sqlite3_finalize(stmt);
        sqlite3_prepare_v2(db, QByteArray(sql).replace("$1", "?1").replace("$2", "?2").replace("$3", "?3").constData(),
                           -1, &stmt, nullptr);
        for (auto _ : state) {
            sqlite3_bind_text(stmt, 1, fields.constData(), int(fields.size()), SQLITE_STATIC);
            sqlite3_bind_int64(stmt, 2, ++seq);
            sqlite3_bind_int64(stmt, 3, size);
            if (sqlite3_step(stmt) != SQLITE_DONE)
                state.SkipWithError("upsert failed");
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    } else {
        PGconn* conn = PQconnectdb(cluster().uri(place.database).toUtf8().constData());
        PGresult* stored = PQexec(conn, read);
        const QByteArray fields = PQntuples(stored) ? QByteArray(PQgetvalue(stored, 0, 0)) : QByteArray();
        const QByteArray size = PQntuples(stored) ? QByteArray(PQgetvalue(stored, 0, 1)) : QByteArray("0");
        PQclear(stored);
        for (auto _ : state) {
            const QByteArray seqText = QByteArray::number(++seq);
            const char* values[] = {fields.constData(), seqText.constData(), size.constData()};
            PGresult* result = PQexecParams(conn, sql, 3, nullptr, values, nullptr, nullptr, 0);
            if (PQresultStatus(result) != PGRES_COMMAND_OK)
                state.SkipWithError("upsert failed");
            PQclear(result);
        }
        PQfinish(conn);
    }
}

// From A's save until B, woken by the push, has read the change.
void BM_PushPropagation(benchmark::State& state) {
    Place place(int(state.range(0)));
    auto a = std::move(openStore(place.settings).value());
    auto b = std::move(openStore(place.settings).value());
    a->saveZone(kZone);
    b->saveSubscription({QStringLiteral("brenmoralix-changes"), SubscriptionKind::Database});
    QByteArray token = b->fetchChanges(kZone, {}).value().token;
    std::mutex mutex;
    std::condition_variable woke;
    int pushes = 0;
    auto listener = b->listen([&](const Push&) {
        std::lock_guard lock(mutex);
        ++pushes;
        woke.notify_all();
    });
    if (!listener.ok()) {
        state.SkipWithError("no listener");
        return;
    }
    double percentage = 0;
    for (auto _ : state) {
        int seen = 0;
        {
            std::lock_guard lock(mutex);
            seen = pushes;
        }
        saveStatus(*a, percentage += 0.5);
        std::unique_lock lock(mutex);
        if (!woke.wait_for(lock, std::chrono::seconds(10), [&] { return pushes > seen; })) {
            state.SkipWithError("no push within 10 s");
            return;
        }
        lock.unlock();
        auto changes = b->fetchChanges(kZone, token);
        token = changes.value().token;
    }
}

void configure(benchmark::internal::Benchmark* b) {
    b->ArgNames({"postgres"})->Arg(kSqlite)->Arg(kPostgres)->Unit(benchmark::kMicrosecond)->Repetitions(5);
    b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
    b->DisplayAggregatesOnly();
}

// The save and its floor are read as a ratio: their repetitions take turns in a random order, so a
// change of the machine's load over the run weighs on both alike.
const benchsupport::DefaultOptions interleaved{"--benchmark_enable_random_interleaving=true"};

} // namespace

BENCHMARK(BM_StatusSave)->Apply(configure);
BENCHMARK(BM_BareUpsert)->Apply(configure);
BENCHMARK(BM_PushPropagation)->Apply(configure);
