// The application's memory with its dashboard open on the settings page, as a user gets there,
// beside the smallest Qt Quick program (MinimalQuick, the floor) on the same desktop: each run
// starts both afresh on an X server and a session bus of the bench's own with a status area, opens
// the dashboard from the tray's menu, presses the sidebar's settings entry and reads both processes
// once they have settled, then closes the dashboard as the window manager's close button does and
// reads the application again. The real service holds the simulated Mac at its limit throughout.
//
// Private is the anonymous memory (what the process itself wrote: heaps, stacks, window images),
// resident everything it has in memory. Each is min / median / max over RUNS runs, beside the
// floor's in the same runs, with the machine's load at the start and the end.
//
// Usage: bench_app_dashboard_memory [RUNS (5)] [SETTLE_SECONDS (5)] [PICTURE (none: where the first
// run's dashboard is saved, to see the page that was measured)]
#include "tools/harness/ApplicationDesktop.h"
#include "tools/harness/DashboardOnScreen.h"
#include "tools/harness/EventLoopWait.h"
#include "tools/harness/ProcessFigures.h"

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

using harness::waitFor;

void idleFor(int ms) {
    waitFor([] { return false; }, ms, 1000);
}

QString load() {
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    return loadavg.open(QIODevice::ReadOnly) ? QString::fromLatin1(loadavg.readAll().trimmed()) : QString();
}

struct Reading {
    harness::MemoryKiB application;
    harness::MemoryKiB floor;
    harness::MemoryKiB closed; // the application once the dashboard was closed again
};

// One run on a desktop of its own; none when a program did not come up or the dashboard did not open.
std::optional<Reading> measureOnce(const QString& bundle, int settleSeconds, const QString& picture) {
    harness::ApplicationDesktop desktop;
    if (!desktop.isRunning()) {
        std::fprintf(stderr, "Xvfb or dbus-daemon did not start\n");
        return std::nullopt;
    }
    QProcess minimal;
    minimal.setProcessEnvironment(desktop.environment());
    minimal.setStandardErrorFile(QProcess::nullDevice());
    minimal.start(QStringLiteral(BRX_MINIMAL_QUICK_PROGRAM), {});
    const bool drawn =
        waitFor([&] { return minimal.canReadLine() && minimal.readLine().startsWith("first-frame-ms"); }, 60000);
    QProcess app;
    if (!drawn || !desktop.startApplication(app, bundle) ||
        !desktop.openDashboardAt(harness::dashboard::kSettingsEntry)) {
        std::fprintf(stderr, "the minimal window did not draw or the dashboard did not open\n");
        harness::stopProcess(app);
        harness::stopProcess(minimal);
        return std::nullopt;
    }
    // The page's first frames, the model's first state and the settings' first push.
    idleFor(settleSeconds * 1000);
    Reading reading{harness::memoryOf(app.processId()), harness::memoryOf(minimal.processId()), {}};
    const unsigned long dashboard = desktop.dashboard();
    if (!picture.isEmpty()) {
        QImage shown;
        harness::dashboard::window(desktop.x(), &shown);
        shown.save(picture);
    }
    // Closed as the window manager's close button does, the application back in the tray.
    if (desktop.x().requestClose(dashboard) &&
        waitFor([&] { return !desktop.x().viewableWindows(QStringLiteral("Brenmoralix")).contains(dashboard); },
                30000)) {
        idleFor(settleSeconds * 1000);
        reading.closed = harness::memoryOf(app.processId());
    }
    harness::stopProcess(app);
    harness::stopProcess(minimal);
    return reading;
}

QString spread(std::vector<double> mebibytes) {
    std::sort(mebibytes.begin(), mebibytes.end());
    return QString::asprintf("%.1f / %.1f / %.1f", mebibytes.front(), mebibytes[mebibytes.size() / 2],
                             mebibytes.back());
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 5;
    const int settleSeconds = argc > 2 ? QByteArray(argv[2]).toInt() : 5;
    const QString picture = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    const QString bundle = QStringLiteral(BRX_BUNDLE_DIR);

    QTemporaryDir root;
    qputenv("BRX_ROOT", QFile::encodeName(root.path()));
    // The machine at its limit on mains, the service installed, the launch sheets seen.
    if (!harness::prepareReturningUser(QStringLiteral(BRX_SIMCTL_PROGRAM), bundle)) {
        std::fprintf(stderr, "the simulated Mac did not start\n");
        return 1;
    }
    QProcess service;
    const bool held = harness::startHeldService(service, QStringLiteral(BRX_SIMCTL_PROGRAM), bundle);

    const QString loadBefore = load();
    std::vector<double> appPrivate;
    std::vector<double> floorPrivate;
    std::vector<double> appResident;
    std::vector<double> floorResident;
    std::vector<double> closedPrivate;
    std::vector<double> closedResident;
    for (int run = 0; run < runs; ++run) {
        const std::optional<Reading> reading = measureOnce(bundle, settleSeconds, run == 0 ? picture : QString());
        if (!reading)
            continue;
        appPrivate.push_back(double(reading->application.anonymous) / 1024);
        floorPrivate.push_back(double(reading->floor.anonymous) / 1024);
        appResident.push_back(double(reading->application.resident) / 1024);
        floorResident.push_back(double(reading->floor.resident) / 1024);
        if (reading->closed.anonymous >= 0) {
            closedPrivate.push_back(double(reading->closed.anonymous) / 1024);
            closedResident.push_back(double(reading->closed.resident) / 1024);
        }
    }
    harness::stopProcess(service);
    QProcess::execute(QStringLiteral(BRX_SIMCTL_PROGRAM), {QStringLiteral("stop")});
    if (appPrivate.empty()) {
        std::fprintf(stderr, "no run measured\n");
        return 1;
    }
    std::printf("service holding the limit: %s; %zu of %d runs, settled %d s; load %s -> %s\n", held ? "yes" : "no",
                appPrivate.size(), runs, settleSeconds, qPrintable(loadBefore), qPrintable(load()));
    std::printf("  %-40s %-24s %s\n", "MiB, min / median / max", "application", "minimal Qt Quick window");
    std::printf("  %-40s %-24s %s\n", "private (anonymous)", qPrintable(spread(appPrivate)),
                qPrintable(spread(floorPrivate)));
    std::printf("  %-40s %-24s %s\n", "resident", qPrintable(spread(appResident)), qPrintable(spread(floorResident)));
    std::printf("  ratio of the medians: private %.2f, resident %.2f\n", median(appPrivate) / median(floorPrivate),
                median(appResident) / median(floorResident));
    if (!closedPrivate.empty()) {
        std::printf("  the application once the dashboard was closed again (%zu runs): private %s, resident %s\n",
                    closedPrivate.size(), qPrintable(spread(closedPrivate)), qPrintable(spread(closedResident)));
    }
    return 0;
}
