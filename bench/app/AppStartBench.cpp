#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

// The application program as a user starts it, drawing offscreen under a temporary root.
namespace {

QProcessEnvironment offscreenEnvironment(const QTemporaryDir& root) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("BRX_ROOT"), root.path());
    return env;
}

// min / median / max of `values` as counters named `prefix`_min and so on.
void reportSpread(benchmark::State& state, const std::string& prefix, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    state.counters[prefix + "min_ms"] = values.front();
    state.counters[prefix + "median_ms"] = values[values.size() / 2];
    state.counters[prefix + "max_ms"] = values.back();
}

// Cold start of `program` to its first frame and its exit there, timed from outside: process
// start, Qt, QML and the first rendered frame, and whatever the program finishes before quitting.
// The first frame as the program times it ("first-frame-ms N") is reported beside it. Both as
// min / median / max beside the mean, as one slow start on a loaded machine moves the mean.
void coldStarts(benchmark::State& state, const QString& program) {
    QTemporaryDir root;
    std::vector<double> milliseconds;
    std::vector<double> firstFrames;
    for (auto _ : state) {
        QProcess app;
        app.setProcessEnvironment(offscreenEnvironment(root));
        const auto started = std::chrono::steady_clock::now();
        app.start(program, {QStringLiteral("--exit-after-first-frame")});
        if (!app.waitForFinished(30000) || app.exitCode() != 0) {
            state.SkipWithError("the program did not show its first frame");
            return;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(seconds);
        milliseconds.push_back(seconds * 1000);
        for (const QByteArray& line : app.readAllStandardOutput().split('\n')) {
            if (line.startsWith("first-frame-ms "))
                firstFrames.push_back(line.mid(15).toDouble());
        }
    }
    reportSpread(state, "", milliseconds);
    if (firstFrames.size() == milliseconds.size())
        reportSpread(state, "frame_", firstFrames);
}

// The application, in a fresh root where the service is not registered and no simulated Mac runs.
void BM_ColdStartToFirstFrame(benchmark::State& state) {
    coldStarts(state, QStringLiteral(BRX_APP_PROGRAM));
}
BENCHMARK(BM_ColdStartToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The floor: the smallest Qt Quick program, drawn the same way.
void BM_MinimalQuickColdStartToFirstFrame(benchmark::State& state) {
    coldStarts(state, QStringLiteral(BRX_MINIMAL_QUICK_PROGRAM));
}
BENCHMARK(BM_MinimalQuickColdStartToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

qint64 residentKilobytes(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toLongLong();
    }
    return -1;
}

// Resident memory of the running application once it has settled (panel open, no service).
void BM_IdleResidentMemory(benchmark::State& state) {
    QTemporaryDir root;
    qint64 kilobytes = -1;
    for (auto _ : state) {
        QProcess app;
        app.setProcessEnvironment(offscreenEnvironment(root));
        app.start(QStringLiteral(BRX_APP_PROGRAM), {QStringLiteral("--panel-window")});
        if (!app.waitForStarted(10000)) {
            state.SkipWithError("the application did not start");
            return;
        }
        QThread::sleep(3); // let it settle: first frames drawn, first reconnect attempts made
        kilobytes = residentKilobytes(app.processId());
        app.terminate();
        app.waitForFinished(10000);
    }
    state.counters["rss_MiB"] = double(kilobytes) / 1024.0;
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
