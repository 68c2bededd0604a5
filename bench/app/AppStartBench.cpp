#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <vector>

// The application program as a user starts it, drawing offscreen under a temporary root.
namespace {

QProcessEnvironment offscreenEnvironment(const QTemporaryDir& root) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("BRX_ROOT"), root.path());
    return env;
}

// Cold start of `program` to its first frame and its exit there, timed from outside: process
// start, Qt, QML and the first rendered frame. Reported as min / median / max beside the mean, as
// one slow start on a loaded machine moves the mean.
void coldStarts(benchmark::State& state, const QString& program) {
    QTemporaryDir root;
    std::vector<double> milliseconds;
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
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    state.counters["min_ms"] = milliseconds.front();
    state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
    state.counters["max_ms"] = milliseconds.back();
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
