#include "core/services/AnalyticsStore.h"
#include "core/services/PredictionEngine.h"
#include "platform/clock/ManualScheduler.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cmath>

using namespace std::chrono_literals;

namespace {

// 1000 samples five minutes apart with a slowly falling health, as a full history looks.
QList<KXHistorySnapshot> fullHistory() {
    QList<KXHistorySnapshot> history;
    const platform::WallTime start = platform::ManualScheduler::defaultWallStart();
    for (int i = 0; i < AnalyticsStore::kMaximumSamples; ++i) {
        history.append(KXHistorySnapshot{start + i * 300s, 40 + 40 * std::abs(std::sin(i / 50.0)), 95 - i * 0.002,
                                         i % 97 == 0 ? QStringLiteral("Serious") : QStringLiteral("Nominal"), i % 7 < 3,
                                         30.0 + i % 5});
    }
    return history;
}

// A store filled with a full history, whose file is then on disk.
struct FullStore {
    explicit FullStore(const QString& folder = QDir::tempPath()) : dir(folder + QStringLiteral("/brx-bench-XXXXXX")) {
        fill();
    }
    QTemporaryDir dir;
    platform::ManualScheduler scheduler;
    QString path = dir.filePath(QStringLiteral("history.json"));

    void fill() {
        AnalyticsStore store(path, scheduler);
        for (int i = 0; i < AnalyticsStore::kMaximumSamples; ++i) {
            scheduler.advance(300s);
            store.record(40 + i % 40, QStringLiteral("Nominal"), i % 2 == 0, 95, 30);
        }
        scheduler.runUntilIdle();
    }
};

void BM_HistoryLoad1000(benchmark::State& state) {
    FullStore full;
    for (auto _ : state) {
        AnalyticsStore store(full.path, full.scheduler);
        full.scheduler.runUntilIdle();
        if (store.getHistory().size() != AnalyticsStore::kMaximumSamples)
            state.SkipWithError("history not loaded");
    }
}
BENCHMARK(BM_HistoryLoad1000)->Unit(benchmark::kMicrosecond);

// One kept sample: the append to a full history and the rewrite of the whole file, flushed to the
// disk. The second run keeps the file in memory (/dev/shm), which leaves out the disk's flush.
void BM_HistorySave1000(benchmark::State& state) {
    if (state.range(0) == 1 && !QDir(QStringLiteral("/dev/shm")).exists()) {
        state.SkipWithError("no /dev/shm");
        return;
    }
    FullStore full(state.range(0) == 1 ? QStringLiteral("/dev/shm") : QDir::tempPath());
    AnalyticsStore store(full.path, full.scheduler);
    full.scheduler.runUntilIdle();
    for (auto _ : state) {
        full.scheduler.advance(300s);
        store.record(50, QStringLiteral("Nominal"), false, 95, 30);
        full.scheduler.runUntilIdle();
    }
}
BENCHMARK(BM_HistorySave1000)->ArgName("memoryFolder")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One kept sample's save after loading a file of `held` samples, written by hand: with 1000 it is
// the full history's save above (the floor), and a longer file must not make it dearer.
void BM_HistorySaveAfterLoading(benchmark::State& state) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("history.json"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            state.SkipWithError("cannot write the history file");
            return;
        }
        file.write("[");
        for (std::int64_t i = 0; i < state.range(0); ++i)
            file.write(QStringLiteral("%1{\"t\":%2,\"p\":%3,\"h\":95,\"s\":\"Nominal\",\"c\":%4,\"tp\":30}")
                           .arg(i == 0 ? QString() : QStringLiteral(","))
                           .arg(800000000 + 60 * i)
                           .arg(40 + i % 40)
                           .arg(i % 2 == 0 ? QStringLiteral("true") : QStringLiteral("false"))
                           .toUtf8());
        file.write("]");
    }
    platform::ManualScheduler scheduler;
    AnalyticsStore store(path, scheduler);
    scheduler.runUntilIdle();
    for (auto _ : state) {
        scheduler.advance(300s);
        store.record(50, QStringLiteral("Nominal"), false, 95, 30);
        scheduler.runUntilIdle();
    }
    state.counters["samples"] = static_cast<double>(store.getHistory().size());
}
BENCHMARK(BM_HistorySaveAfterLoading)->ArgName("held")->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_PredictionEngine1000(benchmark::State& state) {
    const QList<KXHistorySnapshot> history = fullHistory();
    const QTimeZone utc = QTimeZone::utc();
    for (auto _ : state) {
        benchmark::DoNotOptimize(PredictionEngine::degradationRatePerMonth(history));
        benchmark::DoNotOptimize(PredictionEngine::predictReplacementMonths(history));
        benchmark::DoNotOptimize(PredictionEngine::generateInsights(history, utc));
        benchmark::DoNotOptimize(PredictionEngine::analyzeChargingPatterns(history, utc));
    }
}
BENCHMARK(BM_PredictionEngine1000)->Unit(benchmark::kMicrosecond);

} // namespace
