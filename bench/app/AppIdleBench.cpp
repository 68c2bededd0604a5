// The application as a user runs it, side by side with the smallest Qt Quick program (MinimalQuick)
// in one run, on an X server and a session bus of the bench's own with a status area:
//
// - idle: the application in the tray with its panel closed, connected to the real service that
//   holds the simulated Mac at its limit at speed 1, against the minimal program showing its
//   window. Wakeups per second over the window (each thread's voluntary context switches: every
//   one is a sleep that ended; a preemption under the machine's load is no wakeup and is shown
//   apart), per thread for the application, and private dirty memory of both at the end.
// - panel open while the battery charges: the application's panel opened from the tray while the
//   simulated Mac charges (its logo pulses), against the minimal program with --pulse (a window of
//   the panel's width whose 16 px logo pulses the same way, drawn by the software renderer as the
//   application draws): CPU time of each, read in nanoseconds from each process's CPU clock, over
//   the same PULSE_WINDOWS windows of PULSE_SECONDS (both programs meet the same load in each),
//   min / median / max as a share of one core and the ratio of the medians; then the application's
//   CPU per thread over all windows (what it spends beside drawing) and the minimal program's.
// - cold start: process start to the first frame of the panel (the application) and of the window
//   (the minimal program), taken when the program says it has drawn, not when it exits; the two
//   alternate so that both meet the same load. Medians and their ratio.
//
// Usage: bench_app_idle [IDLE_SECONDS (120)] [STARTS (10)] [PULSE_SECONDS (60)] [PULSE_WINDOWS (5)]
// An IDLE_SECONDS or STARTS of 0 leaves that part out.
#include "tools/harness/DesktopSession.h"
#include "tools/harness/EventLoopWait.h"
#include "tools/harness/ProcessFigures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using harness::cpuNanoseconds;
using harness::loadAverage;
using harness::privateDirtyKiB;
using harness::threadsOf;
using harness::waitFor;

void idleFor(int ms) {
    waitFor([] { return false; }, ms);
}

class Bench {
public:
    Bench() { environment_.insert(QStringLiteral("BRX_ROOT"), root_.path()); }

    bool simctl(const QStringList& arguments) {
        QProcess tool;
        tool.setProcessEnvironment(environment_);
        tool.start(QStringLiteral(BRX_SIMCTL_PROGRAM), arguments);
        return tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    }
    QByteArray simctlOutput(const QStringList& arguments) {
        QProcess tool;
        tool.setProcessEnvironment(environment_);
        tool.start(QStringLiteral(BRX_SIMCTL_PROGRAM), arguments);
        tool.waitForFinished(30000);
        return tool.readAllStandardOutput();
    }

    // A program on the bench's desktop.
    QProcessEnvironment desktop() const { return harness::desktopEnvironment(x_, bus_, environment_); }

    const QProcessEnvironment& environment() const { return environment_; }
    harness::XServer& x() { return x_; }
    harness::SessionBus& bus() { return bus_; }

private:
    QTemporaryDir root_;
    QProcessEnvironment environment_ = QProcessEnvironment::systemEnvironment();
    harness::XServer x_;
    harness::SessionBus bus_;
};

struct Idle {
    double wakeupsPerSecond = 0;
    qint64 preemptions = 0;
    qint64 privateDirty = 0;
    QStringList perThread;
};

Idle measureIdle(qint64 pid, int seconds) {
    const QMap<QString, harness::ThreadSwitches> before = threadsOf(pid);
    idleFor(seconds * 1000);
    const QMap<QString, harness::ThreadSwitches> after = threadsOf(pid);
    Idle idle;
    qint64 total = 0;
    for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
        // A thread that started inside the window counts from zero.
        const qint64 woke = it->switches - before.value(it.key()).switches;
        total += woke;
        idle.preemptions += it->preemptions - before.value(it.key()).preemptions;
        if (woke > 0)
            idle.perThread << QStringLiteral("%1 (%2): %3").arg(it.key(), it->name).arg(woke);
    }
    idle.wakeupsPerSecond = double(total) / seconds;
    idle.privateDirty = privateDirtyKiB(pid);
    return idle;
}

// Milliseconds from the start of the program to its "first-frame-ms" line; -1 when it never came.
double startToFirstFrame(const QString& program, const QStringList& arguments, const QProcessEnvironment& env) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    double elapsed = -1;
    waitFor(
        [&] {
            if (process.canReadLine() && process.readLine().startsWith("first-frame-ms"))
                elapsed = double(clock.nsecsElapsed()) / 1e6;
            return elapsed >= 0 || process.state() == QProcess::NotRunning;
        },
        60000);
    harness::stopProcess(process);
    return elapsed;
}

double median(std::vector<double> values) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One program's CPU over the pulse windows: its share of a core in each window, and each thread's
// nanoseconds summed over all of them.
struct CpuWindows {
    std::vector<double> shares;
    QMap<QString, harness::ThreadSwitches> threads; // by thread id; cpuNanoseconds summed
    qint64 nanoseconds = 0;

    void add(const QMap<QString, harness::ThreadSwitches>& before, const QMap<QString, harness::ThreadSwitches>& after,
             qint64 used, qint64 windowNanoseconds) {
        shares.push_back(double(used) / double(windowNanoseconds));
        nanoseconds += windowNanoseconds;
        for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
            harness::ThreadSwitches& sum = threads[it.key()];
            sum.name = it->name;
            // A thread that started inside the window counts from zero.
            sum.cpuNanoseconds += it->cpuNanoseconds - before.value(it.key()).cpuNanoseconds;
            sum.switches += it->switches - before.value(it.key()).switches;
        }
    }
    QString spread() const {
        std::vector<double> sorted = shares;
        std::sort(sorted.begin(), sorted.end());
        return QString::asprintf("%.3f / %.3f / %.3f %%", sorted.front() * 100, median(sorted) * 100,
                                 sorted.back() * 100);
    }
    void printThreads(const char* title) const {
        std::vector<harness::ThreadSwitches> sorted;
        for (auto it = threads.constBegin(); it != threads.constEnd(); ++it)
            sorted.push_back(*it);
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a.cpuNanoseconds > b.cpuNanoseconds; });
        std::printf("  %s, per thread over all windows (share of one core, wakeups/s):\n", title);
        const double seconds = double(nanoseconds) / 1e9;
        for (const harness::ThreadSwitches& thread : sorted) {
            if (thread.cpuNanoseconds <= 0 && thread.switches <= 0)
                continue;
            std::printf("    %-18s %.4f %%  %.2f/s\n", qPrintable(thread.name),
                        double(thread.cpuNanoseconds) / double(nanoseconds) * 100, double(thread.switches) / seconds);
        }
    }
};

// The application's share over the minimal window's in each window, min / median / max.
QString pairedRatios(const std::vector<double>& app, const std::vector<double>& floor) {
    std::vector<double> ratios;
    for (size_t i = 0; i < app.size() && i < floor.size(); ++i)
        ratios.push_back(app[i] / floor[i]);
    std::sort(ratios.begin(), ratios.end());
    return ratios.empty() ? QStringLiteral("-")
                          : QString::asprintf("%.2f / %.2f / %.2f", ratios.front(), median(ratios), ratios.back());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int idleSeconds = argc > 1 ? QByteArray(argv[1]).toInt() : 120;
    const int starts = argc > 2 ? QByteArray(argv[2]).toInt() : 10;
    const int pulseSeconds = argc > 3 ? QByteArray(argv[3]).toInt() : 60;
    const int pulseWindows = argc > 4 ? QByteArray(argv[4]).toInt() : 5;
    const QString application = QStringLiteral(BRX_BUNDLE_DIR "/Contents/MacOS/Brenmoralix");
    const QString minimal = QStringLiteral(BRX_MINIMAL_QUICK_PROGRAM);

    Bench bench;
    if (!bench.x().isRunning() || !bench.bus().isRunning()) {
        std::fprintf(stderr, "Xvfb or dbus-daemon did not start\n");
        return 1;
    }
    harness::StatusNotifierWatcher tray(bench.bus().connection());
    // The machine at its limit on mains; the service counts as installed and runs as launchd would
    // start it.
    if (!bench.simctl({QStringLiteral("start"), QStringLiteral("--speed"), QStringLiteral("0")}) ||
        !bench.simctl({QStringLiteral("charge"), QStringLiteral("80")}) ||
        !bench.simctl({QStringLiteral("plug"), QStringLiteral("96")}) ||
        !bench.simctl({QStringLiteral("launchd"), QStringLiteral("fail-start"), QStringLiteral("on")}) ||
        !bench.simctl({QStringLiteral("launchd"), QStringLiteral("install"), QStringLiteral(BRX_BUNDLE_DIR)})) {
        std::fprintf(stderr, "the simulated Mac did not start\n");
        return 1;
    }
    QProcess service;
    service.setProcessEnvironment(bench.environment());
    service.setStandardOutputFile(QProcess::nullDevice());
    service.setStandardErrorFile(QProcess::nullDevice());
    service.start(QStringLiteral(BRX_BUNDLE_DIR "/Contents/MacOS/BrenmoralixDaemon"), {});
    const bool held = waitFor(
        [&] { return bench.simctlOutput({QStringLiteral("state")}).contains("\"chargeInhibited\": true"); }, 60000);
    bench.simctl({QStringLiteral("speed"), QStringLiteral("1")});

    QProcess quick;
    quick.setProcessEnvironment(bench.desktop());
    quick.setStandardOutputFile(QProcess::nullDevice());
    quick.setStandardErrorFile(QProcess::nullDevice());
    quick.start(minimal, {});
    QProcess brenmoralix;
    brenmoralix.setProcessEnvironment(bench.desktop());
    brenmoralix.setProcessChannelMode(QProcess::MergedChannels);
    brenmoralix.start(application, {});
    QByteArray log;
    const bool started = waitFor(
        [&] {
            log += brenmoralix.readAll();
            return (log.contains("Brenmoralix started") && !tray.registeredItems().isEmpty()) ||
                   brenmoralix.state() == QProcess::NotRunning;
        },
        60000);
    if (!started || brenmoralix.state() != QProcess::Running || quick.state() != QProcess::Running) {
        std::fprintf(stderr, "the programs did not start:\n%s\n", log.constData());
        return 1;
    }
    idleFor(10000); // first frames, first state, first settings push

    std::printf("service holding the limit: %s; idle for %d s, panel closed, in the tray\n", held ? "yes" : "no",
                idleSeconds);
    const qint64 quickPid = quick.processId();
    const qint64 appPid = brenmoralix.processId();
    if (idleSeconds > 0) {
        const QMap<QString, harness::ThreadSwitches> quickBefore = threadsOf(quickPid);
        const Idle appIdle = measureIdle(appPid, idleSeconds);
        const QMap<QString, harness::ThreadSwitches> quickAfter = threadsOf(quickPid);
        const qint64 quickWoke = harness::wakeupsBetween(quickBefore, quickAfter);
        const qint64 quickDirty = privateDirtyKiB(quickPid);

        std::printf("application: %.3f wakeups/s (and %lld preemptions), private dirty %.2f MiB\n",
                    appIdle.wakeupsPerSecond, static_cast<long long>(appIdle.preemptions),
                    double(appIdle.privateDirty) / 1024);
        for (const QString& line : appIdle.perThread)
            std::printf("  thread %s\n", qPrintable(line));
        std::printf("minimal Qt Quick program: %.3f wakeups/s, private dirty %.2f MiB\n",
                    double(quickWoke) / idleSeconds, double(quickDirty) / 1024);
        std::printf("memory ratio: %.2f\n", double(appIdle.privateDirty) / double(quickDirty));
    }
    harness::stopProcess(quick);

    // The panel open while the battery charges, beside the minimal window with the same pulse.
    QProcess pulse;
    pulse.setProcessEnvironment(bench.desktop());
    pulse.setStandardOutputFile(QProcess::nullDevice());
    pulse.setStandardErrorFile(QProcess::nullDevice());
    // Drawn by the software renderer, as the application draws.
    pulse.start(minimal, {QStringLiteral("--pulse"), QStringLiteral("--software")});
    bench.simctl({QStringLiteral("charge"), QStringLiteral("60")});
    const bool charging =
        waitFor([&] { return bench.simctlOutput({QStringLiteral("state")}).contains("\"isCharging\": true"); }, 60000);
    idleFor(12000); // the service's next reading and its push reach the panel's model
    const bool opened = tray.activateFirstItem(10, 10);
    idleFor(3000);
    const QByteArray loadBefore = loadAverage();
    CpuWindows appCpu;
    CpuWindows pulseCpu;
    const qint64 pulsePid = pulse.processId();
    for (int round = 0; round < pulseWindows && opened && pulse.state() == QProcess::Running; ++round) {
        QElapsedTimer window;
        const auto appThreads = threadsOf(appPid);
        const auto pulseThreads = threadsOf(pulsePid);
        const qint64 appBefore = cpuNanoseconds(appPid);
        const qint64 pulseBefore = cpuNanoseconds(pulsePid);
        window.start();
        idleFor(pulseSeconds * 1000);
        const qint64 appUsed = cpuNanoseconds(appPid) - appBefore;
        const qint64 pulseUsed = cpuNanoseconds(pulsePid) - pulseBefore;
        const qint64 elapsed = window.nsecsElapsed();
        appCpu.add(appThreads, threadsOf(appPid), appUsed, elapsed);
        pulseCpu.add(pulseThreads, threadsOf(pulsePid), pulseUsed, elapsed);
    }
    if (!appCpu.shares.empty() && int(appCpu.shares.size()) == pulseWindows) {
        std::printf("panel open while charging (battery charging: %s), %d windows of %d s, share of one core, "
                    "min / median / max:\n  application %s\n  minimal window with the same pulse %s\n"
                    "  ratio of the medians %.2f\n  ratio in each window (both programs met the same load), min / "
                    "median / max: %s\n",
                    charging ? "yes" : "no", pulseWindows, pulseSeconds, qPrintable(appCpu.spread()),
                    qPrintable(pulseCpu.spread()), median(appCpu.shares) / median(pulseCpu.shares),
                    qPrintable(pairedRatios(appCpu.shares, pulseCpu.shares)));
        std::printf("  load average before / after: %s / %s\n", loadBefore.constData(), loadAverage().constData());
        std::printf("  each window in turn, application / minimal window (%%):");
        for (size_t i = 0; i < appCpu.shares.size(); ++i)
            std::printf(" %.3f/%.3f", appCpu.shares[i] * 100, pulseCpu.shares[i] * 100);
        std::printf("\n");
        appCpu.printThreads("application");
        pulseCpu.printThreads("minimal window");
    } else {
        std::printf("panel open while charging: not measured (panel %s, pulse window %s)\n",
                    opened ? "opened" : "not opened", pulse.state() == QProcess::Running ? "running" : "gone");
    }
    harness::stopProcess(pulse);
    bench.simctl({QStringLiteral("charge"), QStringLiteral("80")});
    harness::stopProcess(brenmoralix);

    if (starts > 0) {
        std::vector<double> appStarts;
        std::vector<double> quickStarts;
        for (int i = 0; i < starts; ++i) {
            appStarts.push_back(
                startToFirstFrame(application, {QStringLiteral("--exit-after-first-frame")}, bench.desktop()));
            quickStarts.push_back(startToFirstFrame(minimal, {}, bench.desktop()));
        }
        const double appMedian = median(appStarts);
        const double quickMedian = median(quickStarts);
        std::printf("cold start to first frame (median of %d): application %.1f ms, minimal Qt Quick program %.1f ms, "
                    "ratio %.2f\n",
                    starts, appMedian, quickMedian, appMedian / quickMedian);
    }

    harness::stopProcess(service);
    bench.simctl({QStringLiteral("stop")});
    return 0;
}
