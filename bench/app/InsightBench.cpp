/*
 * Times work over invented battery histories that come out the same on every run. Each benchmark
 * builds its samples with history() before its timed loop, so making them costs nothing in the
 * result. The two CSV benchmarks build the whole text and write it to one path in a temporary
 * directory, over and over, so their times can be compared directly. The frame benchmark keeps one
 * engine and one filled model, makes a new window per iteration and reports a time it takes
 * itself.
 */
#include "Brenmoralix/pages/insight/HistoryExport.h"
#include "Brenmoralix/pages/insight/OverviewPageModel.h"
#include "tests/support/DashboardWindow.h"

#include <benchmark/benchmark.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQml/QQmlExtensionPlugin>

#include <chrono>
#include <cstdio>
#include <string>

// The plugin is linked in statically, and this reference keeps it in the program so that the QML
// text below can import Brenmoralix.
Q_IMPORT_QML_PLUGIN(BrenmoralixPlugin)

// The history export of 100,000 samples beside a plain loop that writes the same bytes, and the
// overview page's first frame over a full history.
namespace {

// Samples run from oldest to newest, 10 minutes apart, and depend only on their index. Percentage
// climbs from 20.0 to 99.9 and wraps every 800 samples: i = 805 gives 20 + 5 / 10.0 = 20.5.
std::vector<KXHistorySnapshot> history(int count) {
    std::vector<KXHistorySnapshot> samples;
    samples.reserve(std::size_t(count));
    const platform::WallTime start(std::chrono::seconds(1700000000));
    for (int i = 0; i < count; ++i) {
        KXHistorySnapshot s;
        s.timestamp = start + std::chrono::minutes(10 * i);
        s.percentage = 20 + (i % 800) / 10.0;
        s.health = 99 - i / 10000.0;
        s.thermalState = (i % 50 == 0) ? QStringLiteral("Fair") : QStringLiteral("Nominal");
        s.isCharging = i % 3 == 0;
        s.temperature = 28 + (i % 90) / 10.0;
        samples.push_back(s);
    }
    return samples;
}

void BM_ExportHistory100k(benchmark::State& state) {
    const auto samples = history(100000);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("history.csv"));
    for (auto _ : state) {
        // Both building the text and writing the file are timed, as in the plain loop.
        const auto failure = historyExport::writeWhole(path, historyExport::historyCsv(samples));
        if (failure)
            state.SkipWithError("the export failed");
    }
}
BENCHMARK(BM_ExportHistory100k)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);

// The floor: the same bytes from snprintf into one string, written with stdio (no quoting check,
// no temporary file and rename).
void BM_PlainLoopSameBytes100k(benchmark::State& state) {
    const auto samples = history(100000);
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("plain.csv")).toStdString();
    for (auto _ : state) {
        std::string out = "timestamp,percentage,health,thermalState,isCharging,temperature";
        // The longest row these samples give is 50 bytes with its newline, so 64 per sample also
        // covers the header and the string never regrows.
        out.reserve(samples.size() * 64);
        char line[160];
        for (const KXHistorySnapshot& s : samples) {
            const auto seconds = std::chrono::system_clock::to_time_t(s.timestamp);
            std::tm utc{};
            gmtime_r(&seconds, &utc);
            char when[32];
            std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
            const QByteArray state8 = s.thermalState.toUtf8();
            // The newline comes first in each row, so the file ends without one. snprintf returns
            // the length it wanted, even if it had to cut the row; appending n bytes is right only
            // while a row fits in line.
            const int n = std::snprintf(line, sizeof line, "\n%s,%.1f,%.1f,%s,%s,%.1f", when, s.percentage, s.health,
                                        state8.constData(), s.isCharging ? "true" : "false", s.temperature);
            out.append(line, std::size_t(n));
        }
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (!file) {
            state.SkipWithError("no file");
            break;
        }
        std::fwrite(out.data(), 1, out.size(), file);
        std::fclose(file);
    }
}
BENCHMARK(BM_PlainLoopSameBytes100k)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);

// From building the overview (its view model filled with 1000 samples) to its first drawn frame.
void BM_OverviewFirstFrame(benchmark::State& state) {
    QQmlEngine engine;
    OverviewPageModel overview;
    OverviewInputs inputs;
    inputs.history = history(1000);
    inputs.percentage = 62;
    inputs.charging = true;
    // The model is filled once, ahead of the loop, and outlives every window that points to it.
    overview.setInputs(inputs);
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport Brenmoralix\nimport \"qrc:/Brenmoralix/pages/insight\"\n"
                          "Window { id: w; required property OverviewPageModel pageModel; width: 1100; height: 720;"
                          " OverviewView { anchors.fill: parent; model: w.pageModel } }",
                          QUrl(QStringLiteral("qrc:/insight-bench.qml")));
        // pageModel is a required property, so it has to be given at creation; set afterwards, the
        // window would not be created. The cast also gives null when the QML fails to load.
        std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
            component.createWithInitialProperties({{QStringLiteral("pageModel"), QVariant::fromValue(&overview)}})));
        if (!window) {
            state.SkipWithError(component.errorString().toStdString().c_str());
            break;
        }
        // The QML leaves the window hidden, so no frame would come without this call.
        window->show();
        if (!testsupport::nextFrame(*window)) {
            state.SkipWithError("no frame");
            break;
        }
        // Taken before the window and component are destroyed, so tearing them down is not in the
        // reported time.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
}
// UseManualTime reports the seconds given to SetIterationTime instead of the loop's own clock.
BENCHMARK(BM_OverviewFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);

} // namespace
