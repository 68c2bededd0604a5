// The application's memory with its dashboard open on the settings page, as a user gets there,
// beside the smallest Qt Quick program (MinimalQuick) on the same desktop as its floors: drawn through
// OpenGL at its own small size and at the dashboard's opening size (a window's buffers grow with its
// area), and at that size with Qt Quick's software renderer, as the application draws. Each run
// starts them all afresh on an X server and a session bus of the bench's own with a status area,
// reads the application in the tray before its dashboard was ever opened, opens the dashboard from
// the tray's menu, presses the sidebar's settings entry and reads the processes once they have
// settled, then closes the dashboard as the window manager's close button does and reads the
// application again; then opens and closes it once more, and reads it a last time (what a closed
// dashboard leaves behind is to be the same after each visit). The real service holds the simulated
// Mac at its limit throughout.
//
// Private is the anonymous memory (what the process itself wrote: heaps, stacks, window images),
// resident everything it has in memory. Each is min / median / max over RUNS runs, beside the
// floors' in the same runs, with the machine's load at the start and the end. The dashboard's
// opening, first and again, is timed from the tray menu's choice to its window drawn on the X
// server (seen by polling it every 20 ms).
//
// Usage: bench_app_dashboard_memory [RUNS (5)] [SETTLE_SECONDS (5)] [PICTURE (none: where the first
// run's dashboard is saved, to see the page that was measured)]
#include "tools/harness/ApplicationDesktop.h"
#include "tools/harness/DashboardOnScreen.h"
#include "tools/harness/EventLoopWait.h"
#include "tools/harness/ProcessFigures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

using harness::waitFor;

struct Floor {
    const char* name;
    QStringList arguments;
};

// The dashboard opens at 1100x720.
const std::array<Floor, 3> kFloors{{
    {"minimal window 320x200, OpenGL", {}},
    {"minimal window 1100x720, OpenGL", {QStringLiteral("--size"), QStringLiteral("1100x720")}},
    {"minimal window 1100x720, software",
     {QStringLiteral("--size"), QStringLiteral("1100x720"), QStringLiteral("--software")}},
}};

void idleFor(int ms) {
    waitFor([] { return false; }, ms, 1000);
}

struct Reading {
    harness::MemoryKiB neverOpened; // the application in the tray before the dashboard first opened
    harness::MemoryKiB application;
    std::array<harness::MemoryKiB, kFloors.size()> floors;
    harness::MemoryKiB closed;      // the application once the dashboard was closed again
    harness::MemoryKiB closedTwice; // and once it was opened and closed a second time
    double firstOpenMs = -1;
    double reopenMs = -1;
};

// Closes the dashboard as the window manager's close button does, the application back in the tray,
// and waits until it has gone from the screen.
bool closeDashboard(harness::ApplicationDesktop& desktop) {
    const unsigned long dashboard = desktop.dashboard();
    return dashboard != 0 && desktop.x().requestClose(dashboard) &&
           waitFor([&] { return !desktop.x().viewableWindows(QStringLiteral("Brenmoralix")).contains(dashboard); },
                   30000);
}

// Opens the dashboard on its settings page; how long it took to show, none when it did not.
std::optional<double> openDashboard(harness::ApplicationDesktop& desktop) {
    QElapsedTimer opening;
    opening.start();
    if (!desktop.openDashboardAt(harness::dashboard::kSettingsEntry))
        return std::nullopt;
    return double(opening.nsecsElapsed()) / 1e6;
}

// Starts a minimal window on `desktop` and waits for its first frame.
bool startFloor(QProcess& minimal, const Floor& floor, const harness::ApplicationDesktop& desktop) {
    minimal.setProcessEnvironment(desktop.environment());
    minimal.setStandardErrorFile(QProcess::nullDevice());
    minimal.start(QStringLiteral(BRX_MINIMAL_QUICK_PROGRAM), floor.arguments);
    return waitFor([&] { return minimal.canReadLine() && minimal.readLine().startsWith("first-frame-ms"); }, 60000);
}

// One run on a desktop of its own; none when a program did not come up or the dashboard did not open.
std::optional<Reading> measureOnce(const QString& bundle, int settleSeconds, const QString& picture) {
    harness::ApplicationDesktop desktop;
    if (!desktop.isRunning()) {
        std::fprintf(stderr, "Xvfb or dbus-daemon did not start\n");
        return std::nullopt;
    }
    std::array<QProcess, kFloors.size()> floors;
    QProcess app;
    const auto stopAll = [&] {
        harness::stopProcess(app);
        for (QProcess& floor : floors)
            harness::stopProcess(floor);
    };
    for (std::size_t at = 0; at < kFloors.size(); ++at) {
        if (!startFloor(floors[at], kFloors[at], desktop)) {
            std::fprintf(stderr, "the %s did not draw\n", kFloors[at].name);
            stopAll();
            return std::nullopt;
        }
    }
    if (!desktop.startApplication(app, bundle)) {
        stopAll();
        return std::nullopt;
    }
    // The service's first state, the signature check and the sync it lets start.
    idleFor(settleSeconds * 1000);
    Reading reading;
    reading.neverOpened = harness::memoryOf(app.processId());
    const std::optional<double> firstOpen = openDashboard(desktop);
    if (!firstOpen) {
        std::fprintf(stderr, "the dashboard did not open\n");
        stopAll();
        return std::nullopt;
    }
    reading.firstOpenMs = *firstOpen;
    // The page's first frames, the model's first state and the settings' first push.
    idleFor(settleSeconds * 1000);
    reading.application = harness::memoryOf(app.processId());
    for (std::size_t at = 0; at < kFloors.size(); ++at)
        reading.floors[at] = harness::memoryOf(floors[at].processId());
    if (!picture.isEmpty()) {
        QImage shown;
        harness::dashboard::window(desktop.x(), &shown);
        shown.save(picture);
    }
    if (closeDashboard(desktop)) {
        idleFor(settleSeconds * 1000);
        reading.closed = harness::memoryOf(app.processId());
        if (const std::optional<double> reopen = openDashboard(desktop)) {
            reading.reopenMs = *reopen;
            idleFor(settleSeconds * 1000);
            if (closeDashboard(desktop)) {
                idleFor(settleSeconds * 1000);
                reading.closedTwice = harness::memoryOf(app.processId());
            }
        }
    }
    stopAll();
    return reading;
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The figures of one process over the runs, in MiB.
struct Figures {
    std::vector<double> privateMiB;
    std::vector<double> residentMiB;

    void add(const harness::MemoryKiB& memory) {
        privateMiB.push_back(double(memory.anonymous) / 1024);
        residentMiB.push_back(double(memory.resident) / 1024);
    }
    void print(const char* name) const {
        std::printf("  %-40s %-24s %s\n", name, qPrintable(spread(privateMiB)), qPrintable(spread(residentMiB)));
    }
    static QString spread(std::vector<double> values) {
        if (values.empty())
            return QStringLiteral("-");
        std::sort(values.begin(), values.end());
        return QString::asprintf("%.1f / %.1f / %.1f", values.front(), values[values.size() / 2], values.back());
    }
};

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

    const QByteArray loadBefore = harness::loadAverage();
    Figures neverOpened;
    Figures open;
    std::array<Figures, kFloors.size()> floors;
    Figures closed;
    Figures closedTwice;
    std::vector<double> firstOpenMs;
    std::vector<double> reopenMs;
    for (int run = 0; run < runs; ++run) {
        const std::optional<Reading> reading = measureOnce(bundle, settleSeconds, run == 0 ? picture : QString());
        if (!reading)
            continue;
        neverOpened.add(reading->neverOpened);
        open.add(reading->application);
        for (std::size_t at = 0; at < kFloors.size(); ++at)
            floors[at].add(reading->floors[at]);
        firstOpenMs.push_back(reading->firstOpenMs);
        if (reading->closed.anonymous >= 0)
            closed.add(reading->closed);
        if (reading->reopenMs >= 0)
            reopenMs.push_back(reading->reopenMs);
        if (reading->closedTwice.anonymous >= 0)
            closedTwice.add(reading->closedTwice);
    }
    harness::stopProcess(service);
    QProcess::execute(QStringLiteral(BRX_SIMCTL_PROGRAM), {QStringLiteral("stop")});
    if (open.privateMiB.empty()) {
        std::fprintf(stderr, "no run measured\n");
        return 1;
    }
    std::printf("service holding the limit: %s; %zu of %d runs, settled %d s; load %s -> %s\n", held ? "yes" : "no",
                open.privateMiB.size(), runs, settleSeconds, loadBefore.constData(),
                harness::loadAverage().constData());
    std::printf("  %-40s %-24s %s\n", "MiB, min / median / max", "private (anonymous)", "resident");
    neverOpened.print("application, dashboard never opened");
    open.print("application, settings page open");
    for (std::size_t at = 0; at < kFloors.size(); ++at)
        floors[at].print(kFloors[at].name);
    closed.print("application, dashboard closed again");
    closedTwice.print("application, opened and closed twice");
    std::printf("  the dashboard opening on its settings page, ms min / median / max: first %s, again %s\n",
                qPrintable(Figures::spread(firstOpenMs)), qPrintable(Figures::spread(reopenMs)));
    std::printf("  the application's medians against each floor's, private / resident:\n");
    for (std::size_t at = 0; at < kFloors.size(); ++at) {
        std::printf("    %-38s x%.2f / x%.2f\n", kFloors[at].name,
                    median(open.privateMiB) / median(floors[at].privateMiB),
                    median(open.residentMiB) / median(floors[at].residentMiB));
    }
    return 0;
}
