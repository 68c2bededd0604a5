// The running application with its dashboard open and nothing changing, beside the smallest Qt Quick
// program (MinimalQuick) at the dashboard's size drawn by the software renderer, as the application
// draws, on the same X server and session bus of the bench's own, with a status area. The real
// service holds the simulated Mac at its limit on mains at speed 1 throughout.
//
// For each page asked for, in turn: the page chosen in the sidebar with a click, the frames it draws
// while it comes in (until a whole second passes without one, at most 20 s) and how long that took;
// then WINDOWS windows of SECONDS at rest, each with the frames both programs drew and the CPU time of
// each, read in nanoseconds from each process's CPU clock (both meet the same load in each window):
// min / median / max as a share of one core, and the ratio of the medians. Frames are counted from
// the scene graph's own line for each frame it renders (its render-loop timing category, turned on in
// both programs alike).
//
// Usage: bench_app_dashboard_rest [SECONDS (60)] [WINDOWS (5)] [PAGES (Overview,Calibration)]
#include "tools/harness/ApplicationDesktop.h"
#include "tools/harness/EventLoopWait.h"
#include "tools/harness/ProcessFigures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using harness::cpuNanoseconds;
using harness::waitFor;

// Where the sidebar's rows sit in the dashboard at its opening size (1100×720): rows of 40 points,
// each section after the first 74 points below the last row of the one before.
const QMap<QString, int> kEntryY{
    {QStringLiteral("Overview"), 108},      {QStringLiteral("Health"), 148},     {QStringLiteral("Thermal"), 188},
    {QStringLiteral("Ecosystem"), 228},     {QStringLiteral("PowerFlow"), 302},  {QStringLiteral("Calibration"), 342},
    {QStringLiteral("Scheduler"), 382},     {QStringLiteral("Automation"), 422}, {QStringLiteral("Settings"), 496},
    {QStringLiteral("Notifications"), 536},
};
constexpr int kEntryX = 112;

void idleFor(int ms) {
    waitFor([] { return false; }, ms, 1000);
}

// A program's output read as it comes, its frames counted by the scene graph's line for each.
class FrameCount {
public:
    explicit FrameCount(QProcess& process) : process_(process) {}

    int frames() {
        buffer_ += process_.readAll();
        const qsizetype lastLine = buffer_.lastIndexOf('\n');
        if (lastLine >= 0) {
            frames_ += int(buffer_.left(lastLine).count("Frame rendered"));
            buffer_.remove(0, lastLine + 1);
        }
        return frames_;
    }

private:
    QProcess& process_;
    QByteArray buffer_;
    int frames_ = 0;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

QString spread(std::vector<double> values, const char* format) {
    if (values.empty())
        return QStringLiteral("-");
    std::sort(values.begin(), values.end());
    return QString::asprintf(format, values.front(), values[values.size() / 2], values.back());
}

// Frames drawn from now until a whole second passes without one, at most 20 s; and how long until
// the last of them.
struct ComingIn {
    int frames = 0;
    double seconds = 0;
};

ComingIn untilStill(FrameCount& count) {
    QElapsedTimer clock;
    clock.start();
    const int before = count.frames();
    int seen = before;
    qint64 lastFrameAt = 0;
    while (clock.elapsed() < 20000) {
        idleFor(1000);
        const int now = count.frames();
        if (now == seen)
            break;
        seen = now;
        lastFrameAt = clock.elapsed();
    }
    return {seen - before, double(lastFrameAt) / 1000};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const int seconds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 60;
    const int windows = argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 5;
    const QStringList pages = argc > 3 ? QString::fromLocal8Bit(argv[3]).split(QLatin1Char(','))
                                       : QStringList{QStringLiteral("Overview"), QStringLiteral("Calibration")};
    for (const QString& page : pages) {
        if (!kEntryY.contains(page)) {
            std::fprintf(stderr, "no page %s\n", qPrintable(page));
            return 2;
        }
    }
    const QString bundle = QStringLiteral(BRX_BUNDLE_DIR);

    QTemporaryDir root;
    qputenv("BRX_ROOT", QFile::encodeName(root.path()));
    // Both programs say when their scene graph renders a frame.
    qputenv("QT_LOGGING_RULES", "qt.scenegraph.time.renderloop.debug=true");
    if (!harness::prepareReturningUser(QStringLiteral(BRX_SIMCTL_PROGRAM), bundle)) {
        std::fprintf(stderr, "the simulated Mac did not start\n");
        return 1;
    }
    QProcess service;
    const bool held = harness::startHeldService(service, QStringLiteral(BRX_SIMCTL_PROGRAM), bundle);

    harness::ApplicationDesktop desktop;
    if (!desktop.isRunning()) {
        std::fprintf(stderr, "Xvfb or dbus-daemon did not start\n");
        return 1;
    }
    QProcess floor;
    floor.setProcessEnvironment(desktop.environment());
    floor.setProcessChannelMode(QProcess::MergedChannels);
    floor.start(QStringLiteral(BRX_MINIMAL_QUICK_PROGRAM),
                {QStringLiteral("--size"), QStringLiteral("1100x720"), QStringLiteral("--software")});
    QProcess app;
    if (!waitFor([&] { return floor.bytesAvailable() > 0 && floor.peek(4096).contains("first-frame-ms"); }, 60000) ||
        !desktop.startApplication(app, bundle)) {
        std::fprintf(stderr, "the programs did not start\n");
        harness::stopProcess(floor);
        harness::stopProcess(app);
        return 1;
    }
    idleFor(5000); // the service's first state, the signature check and the sync it lets start
    if (!desktop.openDashboardAt(QPoint(kEntryX, kEntryY.value(pages.first())))) {
        std::fprintf(stderr, "the dashboard did not open\n");
        harness::stopProcess(floor);
        harness::stopProcess(app);
        return 1;
    }
    FrameCount appFrames(app);
    FrameCount floorFrames(floor);
    untilStill(appFrames);

    std::printf("service holding the limit: %s; %d windows of %d s at rest on each page; load %s\n",
                held ? "yes" : "no", windows, seconds, harness::loadAverage().constData());
    const qint64 appPid = app.processId();
    const qint64 floorPid = floor.processId();
    for (const QString& page : pages) {
        // Another page first, so that each page is switched to.
        const QString other =
            page == QLatin1String("Settings") ? QStringLiteral("Notifications") : QStringLiteral("Settings");
        desktop.x().click(desktop.dashboard(), kEntryX, kEntryY.value(other));
        untilStill(appFrames);
        const qint64 cpuBefore = cpuNanoseconds(appPid);
        desktop.x().click(desktop.dashboard(), kEntryX, kEntryY.value(page));
        const ComingIn comingIn = untilStill(appFrames);
        const double comingInCpuMs = double(cpuNanoseconds(appPid) - cpuBefore) / 1e6;
        std::vector<double> appShares;
        std::vector<double> floorShares;
        std::vector<double> appFps;
        std::vector<double> floorFps;
        for (int round = 0; round < windows; ++round) {
            const int appFramesBefore = appFrames.frames();
            const int floorFramesBefore = floorFrames.frames();
            const qint64 appBefore = cpuNanoseconds(appPid);
            const qint64 floorBefore = cpuNanoseconds(floorPid);
            QElapsedTimer window;
            window.start();
            idleFor(seconds * 1000);
            const double elapsed = double(window.nsecsElapsed());
            appShares.push_back(double(cpuNanoseconds(appPid) - appBefore) / elapsed * 100);
            floorShares.push_back(double(cpuNanoseconds(floorPid) - floorBefore) / elapsed * 100);
            appFps.push_back((appFrames.frames() - appFramesBefore) / (elapsed / 1e9));
            floorFps.push_back((floorFrames.frames() - floorFramesBefore) / (elapsed / 1e9));
        }
        std::printf("%s: coming in %d frames over %.1f s (%.0f ms of CPU)\n", qPrintable(page), comingIn.frames,
                    comingIn.seconds, comingInCpuMs);
        std::printf("  at rest, min / median / max: application %s of a core, %s;\n"
                    "  minimal window 1100x720, software: %s of a core, %s\n",
                    qPrintable(spread(appShares, "%.3f / %.3f / %.3f %%")),
                    qPrintable(spread(appFps, "%.2f / %.2f / %.2f frames/s")),
                    qPrintable(spread(floorShares, "%.3f / %.3f / %.3f %%")),
                    qPrintable(spread(floorFps, "%.2f / %.2f / %.2f frames/s")));
        std::printf("  ratio of the medians %.2f; load %s\n", median(appShares) / median(floorShares),
                    harness::loadAverage().constData());
        std::fflush(stdout);
    }
    harness::stopProcess(app);
    harness::stopProcess(floor);
    harness::stopProcess(service);
    QProcess::execute(QStringLiteral(BRX_SIMCTL_PROGRAM), {QStringLiteral("stop")});
    return 0;
}
