// The application with sync on, as a user runs it in the tray, beside a bare Qt event loop (the
// floor) measured over the same windows, on an X server and a session bus of the bench's own, with
// the real service holding the simulated Mac at its limit:
//
// 1. idle: sync on and nothing changing: no other Mac in the record store. Wakeups per second of
//    the application (the voluntary context switches of every thread: each is a sleep that ended;
//    preemptions under the machine's load are no wakeups and are shown apart), per thread.
// 2. the fleet: MACS other Macs (in-process record clients on the application's own database, each
//    saving a changed status every 5 s as a charging Mac does) with this Mac, so MACS + 1 Macs in the
//    fleet grid: the application's wakeups and CPU per minute with the panel closed, then with the
//    dashboard's ecosystem page open.
// 3. the same fleet with sync off: the application's bundle signed without the cloud container's
//    entitlement, the way the product runs without sync (the user has no switch for it), with the
//    panel closed and with the ecosystem page open.
// With MACS 0 the second run is left out and the third is sync off with nothing changing, beside the
// first: the quickest look at what an idle application wakes for.
//
// With QSG_RENDER_TIMING=1 in the environment, the application's scene graph says when it draws a
// frame, and the report gives the frames drawn per second beside the wakeups (the timing itself costs
// a little: leave it out for the figures).
//
// Every figure is min / median / max over WINDOWS windows of WINDOW_SECONDS each. BUNDLE runs
// another build's application and service (of this tree, its signing identity in the build folder's
// signing/ beside the bundle), to compare two builds on one machine.
//
// Usage: bench_app_fleet [WINDOW_SECONDS (60)] [WINDOWS (3)] [MACS (19)] [BUNDLE (this build's)]
#include "bench/support/SavingMac.h"
#include "core/sync/CloudKitManager.h"
#include "core/sync/CloudStoreSettings.h"
#include "platform/keychain/FileKeychain.h"
#include "platform/paths/Paths.h"
#include "platform/prefs/FilePreferences.h"
#include "tools/harness/ApplicationDesktop.h"
#include "tools/harness/DashboardOnScreen.h"
#include "tools/harness/EventLoopWait.h"
#include "tools/harness/ProcessFigures.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using harness::waitFor;

constexpr double kCycleSeconds = benchsupport::SavingMac::kCycleSeconds;

void idleFor(int ms) {
    waitFor([] { return false; }, ms, 1000);
}

bool simctl(const QStringList& arguments, QByteArray* output = nullptr) {
    return harness::runTool(QStringLiteral(BRX_SIMCTL_PROGRAM), arguments, output);
}

// A copy of the application's bundle signed with the same identity but without the cloud
// container's entitlement: the product without sync.
std::optional<QString> unentitledBundle(const QString& source, const QString& folder) {
    const QString copy = folder + QStringLiteral("/Brenmoralix.app");
    const QString signing = QFileInfo(source).absolutePath() + QStringLiteral("/signing/");
    QDirIterator files(source, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const QString target = copy + path.mid(source.size());
        if (path.contains(QLatin1String("/_CodeSignature/")))
            continue;
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(path, target))
            return std::nullopt;
    }
    QFile entitlements(copy + QStringLiteral("/Contents/Resources/Brenmoralix.entitlements"));
    if (!entitlements.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return std::nullopt;
    entitlements.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>aps-environment</key>
	<string>development</string>
</dict>
</plist>
)");
    entitlements.close();
    QByteArray output;
    if (!harness::runTool(QStringLiteral(BRX_CODESIGN_PROGRAM),
                          {QStringLiteral("sign"), QStringLiteral("--identifier"), QStringLiteral(BRX_APP_IDENTIFIER),
                           QStringLiteral("--key"), signing + QStringLiteral("signing.key"), QStringLiteral("--cert"),
                           signing + QStringLiteral("signing.pem"), copy},
                          &output)) {
        std::fprintf(stderr, "signing the copy failed: %s\n", output.constData());
        return std::nullopt;
    }
    return copy;
}

struct Window {
    double wakeupsPerSecond = 0;
    double floorWakeupsPerSecond = 0;
    double cpuSecondsPerMinute = 0;
    double floorCpuSecondsPerMinute = 0;
    double framesPerSecond = 0;
    qint64 preemptions = 0;
};

struct Phase {
    std::vector<Window> windows;
    QMap<QString, qint64> perThread; // "name" -> wakeups over all windows
    int seconds = 0;
};

// The frames the application's render loop reports drawn in `output` (its merged output, read since
// the last call); nothing without QSG_RENDER_TIMING.
qint64 framesDrawn(QProcess& output) {
    return output.readAll().toLower().count("frame rendered");
}

Phase measure(QProcess& app, qint64 floor, int windowSeconds, int windows) {
    Phase phase;
    framesDrawn(app);
    for (int i = 0; i < windows; ++i) {
        const qint64 pid = app.processId();
        const auto appBefore = harness::threadsOf(pid);
        const auto floorBefore = harness::threadsOf(floor);
        const double appCpu = harness::cpuSeconds(pid);
        const double floorCpu = harness::cpuSeconds(floor);
        idleFor(windowSeconds * 1000);
        const auto appAfter = harness::threadsOf(pid);
        const auto floorAfter = harness::threadsOf(floor);
        Window window;
        window.wakeupsPerSecond = double(harness::wakeupsBetween(appBefore, appAfter)) / windowSeconds;
        window.floorWakeupsPerSecond = double(harness::wakeupsBetween(floorBefore, floorAfter)) / windowSeconds;
        window.cpuSecondsPerMinute = (harness::cpuSeconds(pid) - appCpu) * 60 / windowSeconds;
        window.framesPerSecond = double(framesDrawn(app)) / windowSeconds;
        window.floorCpuSecondsPerMinute = (harness::cpuSeconds(floor) - floorCpu) * 60 / windowSeconds;
        for (auto it = appAfter.constBegin(); it != appAfter.constEnd(); ++it) {
            window.preemptions += it->preemptions - appBefore.value(it.key()).preemptions;
            const qint64 woke = it->switches - appBefore.value(it.key()).switches;
            if (woke > 0)
                phase.perThread[it->name] += woke;
        }
        phase.windows.push_back(window);
        phase.seconds += windowSeconds;
    }
    return phase;
}

QString spread(const std::vector<Window>& windows, double Window::*field, double scale, const char* format) {
    std::vector<double> values;
    for (const Window& w : windows)
        values.push_back(w.*field * scale);
    std::sort(values.begin(), values.end());
    const auto text = [format](double v) { return QString::asprintf(format, v); };
    return QStringLiteral("%1 / %2 / %3")
        .arg(text(values.front()), text(values[values.size() / 2]), text(values.back()));
}

void report(const char* title, const Phase& phase, bool perThread) {
    qint64 preemptions = 0;
    for (const Window& w : phase.windows)
        preemptions += w.preemptions;
    std::printf("%s\n", title);
    std::printf("  %-30s %-28s %s\n", "min / median / max", "application", "bare Qt event loop");
    std::printf("  %-30s %-28s %s\n", "wakeups per second",
                qPrintable(spread(phase.windows, &Window::wakeupsPerSecond, 1, "%.3f")),
                qPrintable(spread(phase.windows, &Window::floorWakeupsPerSecond, 1, "%.3f")));
    std::printf("  %-30s %-28s %s\n", "wakeups per minute",
                qPrintable(spread(phase.windows, &Window::wakeupsPerSecond, 60, "%.1f")),
                qPrintable(spread(phase.windows, &Window::floorWakeupsPerSecond, 60, "%.1f")));
    std::printf("  %-30s %-28s %s\n", "CPU ms per minute",
                qPrintable(spread(phase.windows, &Window::cpuSecondsPerMinute, 1000, "%.0f")),
                qPrintable(spread(phase.windows, &Window::floorCpuSecondsPerMinute, 1000, "%.0f")));
    if (std::any_of(phase.windows.begin(), phase.windows.end(), [](const Window& w) { return w.framesPerSecond > 0; }))
        std::printf("  %-30s %s\n", "frames drawn per second",
                    qPrintable(spread(phase.windows, &Window::framesPerSecond, 1, "%.2f")));
    std::printf("  (application preemptions under the machine's load: %lld)\n", static_cast<long long>(preemptions));
    if (perThread) {
        for (auto it = phase.perThread.constBegin(); it != phase.perThread.constEnd(); ++it)
            std::printf("    thread %-24s %.3f wakeups/s\n", qPrintable(it.key()), double(it.value()) / phase.seconds);
    }
}

bool openEcosystemPage(harness::ApplicationDesktop& desktop) {
    return desktop.openDashboardAt(harness::dashboard::kEcosystemEntry);
}

// The device records in the application's database: how many, and whether this Mac's is there.
QString storeContents(const platform::cloud::StoreSettings& settings) {
    auto store = platform::cloud::openStore(settings);
    if (!store.ok())
        return QStringLiteral("cannot open: ") + store.error().description;
    auto changes = store.value()->fetchChanges(QStringLiteral("BrenmoralixSync"), QByteArray());
    if (!changes.ok())
        return QStringLiteral("cannot read: ") + changes.error().description;
    int devices = 0;
    for (const auto& record : changes.value().changed)
        devices += record.id().name.startsWith(QLatin1String("DeviceStatus_")) ? 1 : 0;
    return QStringLiteral("%1 device records").arg(devices);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    // The record clients of the other Macs run in this process: their chatter is not the report.
    QLoggingCategory::setFilterRules(QStringLiteral("app.brenmoralix.*.info=false"));
    const int windowSeconds = argc > 1 ? QByteArray(argv[1]).toInt() : 60;
    const int windows = argc > 2 ? QByteArray(argv[2]).toInt() : 3;
    const int macs = argc > 3 ? QByteArray(argv[3]).toInt() : 19;
    const QString bundle =
        argc > 4 ? QFileInfo(QString::fromLocal8Bit(argv[4])).absoluteFilePath() : QStringLiteral(BRX_BUNDLE_DIR);

    // The simulated Mac's root, for the programs and for this process's record clients alike.
    QTemporaryDir root;
    qputenv("BRX_ROOT", QFile::encodeName(root.path()));
    harness::ApplicationDesktop desktop;
    if (!desktop.isRunning()) {
        std::fprintf(stderr, "Xvfb or dbus-daemon did not start\n");
        return 1;
    }
    // The machine at its limit on mains, the service installed, the launch sheets seen.
    if (!harness::prepareReturningUser(QStringLiteral(BRX_SIMCTL_PROGRAM), bundle)) {
        std::fprintf(stderr, "the simulated Mac did not start\n");
        return 1;
    }
    platform::FilePreferences preferences(platform::paths::Domain::User,
                                          QString(platform::preferenceDomains::application));
    platform::keychain::FileKeychain keychain(platform::keychain::FileKeychain::defaultStorePath());
    const auto settings = devicesync::cloudStoreSettings(preferences, keychain);
    if (!settings.ok()) {
        std::fprintf(stderr, "no store settings: %s\n", qPrintable(settings.error().description));
        return 1;
    }

    QProcess service;
    const bool held = harness::startHeldService(service, QStringLiteral(BRX_SIMCTL_PROGRAM), bundle);

    QProcess floor;
    floor.setStandardOutputFile(QProcess::nullDevice());
    floor.setStandardErrorFile(QProcess::nullDevice());
    floor.start(QStringLiteral(BRX_BARE_LOOP_PROGRAM), {});
    QProcess app;
    if (!floor.waitForStarted(30000) || !desktop.startApplication(app, bundle))
        return 1;
    // The first status publication, the first cycles and the first fleet fetch.
    idleFor(20000);
    std::printf("%s\nservice holding the limit: %s; %d windows of %d s; the store: %s\n", qPrintable(bundle),
                held ? "yes" : "no", windows, windowSeconds, qPrintable(storeContents(settings.value())));
    report("1. sync on, nothing changing, panel closed", measure(app, floor.processId(), windowSeconds, windows), true);

    std::vector<std::unique_ptr<benchsupport::SavingMac>> fleet;
    {
        QTemporaryDir folders;
        for (int i = 0; i < macs; ++i) {
            const QString folder = folders.filePath(QString::number(i));
            QDir().mkpath(folder);
            CloudKitManager::StatusValues status;
            status.percentage = 30 + i;
            status.isCharging = true;
            status.thermalState = QStringLiteral("Nominal");
            status.chargeLimit = 80;
            status.lowBatteryLimit = 20;
            fleet.push_back(std::make_unique<benchsupport::SavingMac>(
                benchsupport::SavingMac::Options{folder,
                                                 settings.value(),
                                                 QStringLiteral("Mac %1").arg(i + 1),
                                                 status,
                                                 i,
                                                 macs,
                                                 false,
                                                 {},
                                                 {},
                                                 {},
                                                 {},
                                                 {},
                                                 {}}));
        }
        if (macs > 0) {
            // The first saves register the Macs; the application's fleet fetches them on the push.
            idleFor(int(kCycleSeconds * 1000) * 4);
            std::printf("\n%d Macs in the grid (%d others, each saving every %.0f s); the store: %s\n", macs + 1, macs,
                        kCycleSeconds, qPrintable(storeContents(settings.value())));
            report("2a. sync on, the fleet saving, panel closed",
                   measure(app, floor.processId(), windowSeconds, windows), true);
            const bool ecosystem = openEcosystemPage(desktop);
            idleFor(10000);
            report(ecosystem ? "2b. sync on, the fleet saving, the dashboard's ecosystem page open"
                             : "2b. sync on, the fleet saving, the dashboard (the ecosystem page did not open)",
                   measure(app, floor.processId(), windowSeconds, windows), true);
        }
        harness::stopProcess(app);

        QTemporaryDir copies;
        const std::optional<QString> unentitled = unentitledBundle(bundle, copies.path());
        harness::ApplicationDesktop offlineDesktop;
        QProcess offline;
        if (!unentitled || !offlineDesktop.isRunning() || !offlineDesktop.startApplication(offline, *unentitled)) {
            std::fprintf(stderr, "the copy without sync did not start\n");
            return 1;
        }
        idleFor(20000);
        report(macs > 0 ? "3a. sync off (signed without the container entitlement), the fleet saving, panel closed"
                        : "3a. sync off (signed without the container entitlement), nothing changing, panel closed",
               measure(offline, floor.processId(), windowSeconds, windows), true);
        if (macs > 0) {
            const bool offlineEcosystem = openEcosystemPage(offlineDesktop);
            idleFor(10000);
            report(offlineEcosystem ? "3b. sync off, the fleet saving, the ecosystem page open"
                                    : "3b. sync off, the fleet saving, the dashboard (the ecosystem page did not open)",
                   measure(offline, floor.processId(), windowSeconds, windows), true);
        }
        harness::stopProcess(offline);
        fleet.clear();
    }
    harness::stopProcess(floor);
    harness::stopProcess(service);
    simctl({QStringLiteral("stop")});
    return 0;
}
