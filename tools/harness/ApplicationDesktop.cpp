/*
 * Puts a simulated machine into a known state through command-line calls, then brings the
 * application up on a private X server and session bus and steers it by its tray menu and
 * synthetic clicks. prepareReturningUser belongs before startHeldService, which starts the service
 * against the machine set up there at speed 0. Each step reports failure as false, so callers can
 * stop at the first one.
 */
#include "tools/harness/ApplicationDesktop.h"

#include "tools/harness/DashboardOnScreen.h"
#include "tools/harness/EventLoopWait.h"

#include "platform/paths/Paths.h"
#include "platform/prefs/FilePreferences.h"

#include <cstdio>

namespace harness {

bool runTool(const QString& program, const QStringList& arguments, QByteArray* output) {
    QProcess tool;
    tool.start(program, arguments);
    // waitForFinished is also false when the program could not be started. After a timeout the
    // tool is killed as `tool` goes out of scope.
    const bool ok = tool.waitForFinished(120000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    if (output)
        *output = tool.readAllStandardOutput() + tool.readAllStandardError();
    return ok;
}

bool prepareReturningUser(const QString& simctl, const QString& bundle) {
    const auto run = [&simctl](const QStringList& arguments) { return runTool(simctl, arguments); };
    if (!run({QStringLiteral("start"), QStringLiteral("--speed"), QStringLiteral("0")}) ||
        !run({QStringLiteral("charge"), QStringLiteral("80")}) ||
        !run({QStringLiteral("plug"), QStringLiteral("96")}) ||
        !run({QStringLiteral("launchd"), QStringLiteral("fail-start"), QStringLiteral("on")}) ||
        !run({QStringLiteral("launchd"), QStringLiteral("install"), bundle}))
        return false;
    platform::FilePreferences preferences(platform::paths::Domain::User,
                                          QString(platform::preferenceDomains::application));
    return preferences.setBool(QStringLiteral("hasSeenMacOS264Banner"), true) &&
           preferences.setBool(QStringLiteral("showSystemLimitTipAtLaunch"), false);
}

bool startHeldService(QProcess& service, const QString& simctl, const QString& bundle) {
    service.setStandardOutputFile(QProcess::nullDevice());
    service.setStandardErrorFile(QProcess::nullDevice());
    service.start(bundle + QStringLiteral("/Contents/MacOS/BrenmoralixDaemon"), {});
    QByteArray state;
    // The match is on exact text, with one space after the colon, so other JSON formatting from
    // simctl would make this time out.
    const bool held = waitFor(
        [&] {
            return runTool(simctl, {QStringLiteral("state")}, &state) && state.contains("\"chargeInhibited\": true");
        },
        60000);
    // Runs on either outcome; the returned value speaks only of the hold.
    runTool(simctl, {QStringLiteral("speed"), QStringLiteral("1")});
    return held;
}

QProcessEnvironment ApplicationDesktop::environment() const {
    return desktopEnvironment(x_, bus_);
}

unsigned long ApplicationDesktop::dashboard() const {
    return dashboard::window(x_);
}

bool ApplicationDesktop::startApplication(QProcess& app, const QString& bundle, QByteArray* startLog) {
    app.setProcessEnvironment(environment());
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(bundle + QStringLiteral("/Contents/MacOS/Brenmoralix"), {});
    QByteArray log;
    // An exit ends the wait early too, so `started` alone proves nothing: after a crash in the
    // first second it is true, and the state check below turns that into a prompt false. The log
    // accumulates because a message may arrive split over two reads.
    const bool started = waitFor(
        [&] {
            log += app.readAll();
            return (log.contains("Brenmoralix started") && !tray_.registeredItems().isEmpty()) ||
                   app.state() == QProcess::NotRunning;
        },
        120000);
    if (startLog)
        *startLog += log;
    if (!started || app.state() != QProcess::Running) {
        std::fprintf(stderr, "the application did not start:\n%s\n", log.constData());
        return false;
    }
    return true;
}

bool ApplicationDesktop::openDashboardAt(QPoint entry) {
    // The entry is awaited first because chooseMenuEntry fails at once when the label is missing.
    if (!waitFor([&] { return tray_.menuLabels().contains(QStringLiteral("Open Dashboard")); }, 60000) ||
        !tray_.chooseMenuEntry(QStringLiteral("Open Dashboard")) || !waitFor([&] { return dashboard() != 0; }, 120000))
        return false;
    return x_.click(dashboard(), entry.x(), entry.y());
}

} // namespace harness
