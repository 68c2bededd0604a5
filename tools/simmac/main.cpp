// brx-simmac: runs the simulated Mac until SIGTERM, SIGINT or a "control.quit" request.

#include "platform/clock/Scheduler.h"
#include "platform/log/Logger.h"
#include "platform/paths/Paths.h"
#include "platform/signals/TerminationSignals.h"
#include "platform/simmac/MachineServer.h"
#include "platform/simmac/SimulatedLaunchd.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QTimer>

#include <cstdio>
#include <memory>

using namespace platform::simmac;
using namespace platform::machine;

namespace {

// A profile from a built-in name, or from a JSON file whose keys change a built-in one ("base",
// "apple-silicon" unless given).
std::optional<SimulatedMacProfile> loadProfile(const QString& name, const QString& file, QString& error) {
    // The base name is settled in order: the file's "base" key, then the name argument, then
    // "apple-silicon". With a name of "a" and a file holding {"base": "b"}, the lookup is for "b"
    // and "a" is dropped.
    QString baseName = name.isEmpty() ? QStringLiteral("apple-silicon") : name;
    QJsonObject changes;
    if (!file.isEmpty()) {
        QFile in(file);
        // A file of exactly 65536 bytes still loads; one byte more gives the same error as a file
        // that does not open.
        if (!in.open(QIODevice::ReadOnly) || in.size() > 65536) {
            error = QStringLiteral("cannot read profile file %1").arg(file);
            return std::nullopt;
        }
        // Malformed JSON yields a null document, so a syntax error and a top-level array both end
        // in the "not a JSON object" error.
        const QJsonDocument document = QJsonDocument::fromJson(in.readAll());
        if (!document.isObject()) {
            error = QStringLiteral("profile file %1 is not a JSON object").arg(file);
            return std::nullopt;
        }
        changes = document.object();
        if (changes.contains("base")) {
            baseName = changes.value("base").toString();
            // "base" only selects the starting machine, so it is taken out before the remaining
            // keys go to fromJson() as changes.
            changes.remove("base");
        }
    }
    const std::optional<SimulatedMacProfile> base = SimulatedMacProfile::named(baseName);
    if (!base) {
        error =
            QStringLiteral("unknown profile \"%1\" (known: %2)").arg(baseName, SimulatedMacProfile::names().join(", "));
        return std::nullopt;
    }
    // Without a file the changes are empty here. A failure comes back as nullopt with its reason
    // in error, which main() prints.
    return SimulatedMacProfile::fromJson(changes, *base, &error);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("brx-simmac"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The simulated Mac that every Brenmoralix process talks to."));
    parser.addHelpOption();
    parser.addOption({"profile", "Built-in machine: " + SimulatedMacProfile::names().join(", ") + ".", "name"});
    parser.addOption({"profile-file", "JSON file of profile keys (\"base\" names the built-in machine).", "file"});
    parser.addOption({"speed", "Simulated seconds per real second (0 to 3600).", "factor", "1"});
    parser.addOption({"socket", "Socket path (default: the simulated Mac's socket).", "path"});
    parser.addOption(
        {"no-service-manager", "Run no service manager (where the system's own, such as systemd, runs the service)."});
    // Prints the help or an option error and exits by itself, so the code below runs only with
    // options the parser knows.
    parser.process(app);

    QString error;
    const std::optional<SimulatedMacProfile> profile =
        loadProfile(parser.value("profile"), parser.value("profile-file"), error);
    // Status 2 means an unusable profile or speed; status 1 further down means the socket could
    // not be opened.
    if (!profile) {
        std::fprintf(stderr, "brx-simmac: %s\n", qPrintable(error));
        return 2;
    }
    bool speedOk = false;
    const double speed = parser.value("speed").toDouble(&speedOk);
    if (!speedOk || speed < 0 || speed > 3600) {
        std::fprintf(stderr, "brx-simmac: --speed must be a number from 0 to 3600\n");
        return 2;
    }

    const platform::Logger log(QStringLiteral("SimulatedMac"));
    // Declared before the service and the server that refer to it, so it is destroyed after both.
    SimulatedMac mac(*profile, platform::Scheduler::shared());
    mac.setSpeed(speed);
    mac.setUsersFolder(platform::paths::simulatedUsersDir());
    MachineService service(mac);
    // Stays null under --no-service-manager, so each later use tests it first.
    std::unique_ptr<SimulatedLaunchd> launchd;
    if (!parser.isSet("no-service-manager")) {
        launchd = std::make_unique<SimulatedLaunchd>(platform::paths::simulatedServiceManagerDir());
        // The service gets a plain pointer; ownership stays with launchd here.
        service.setServiceManager(launchd.get());
    }
    MachineServer server(service);
    const QString path = parser.isSet("socket") ? parser.value("socket") : platform::paths::simulatedMacSocket();
    if (!server.listen(path, &error)) {
        std::fprintf(stderr, "brx-simmac: %s\n", qPrintable(error));
        return 1;
    }
    platform::TerminationSignals signalsWatcher;
    QObject::connect(&signalsWatcher, &platform::TerminationSignals::terminationRequested, &app,
                     &QCoreApplication::quit);
    // Queued, so quit() runs from the event loop once the code that emitted the signal has
    // returned, not in the middle of it.
    QObject::connect(&server, &MachineServer::quitRequested, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    log.info(QStringLiteral("Simulated %1 (%2, macOS %3) at speed %4 on %5")
                 .arg(profile->name, profile->model, profile->osVersionString())
                 .arg(speed)
                 .arg(path));
    std::printf("brx-simmac: ready on %s\n", qPrintable(path));
    // Stdout is block-buffered when it is a pipe; without the flush, a parent waiting for the
    // ready line might not see it while the program runs.
    std::fflush(stdout);
    // Jobs start only after listen() has succeeded, so the socket already exists when they look
    // for the machine.
    if (launchd)
        launchd->startJobs();
    const int status = app.exec();
    // The jobs stop while the machine still answers them: the service puts the SMC back on its way
    // out. Each job is killed after its grace, so this ends; the outer bound is for a process that
    // does not even die.
    if (launchd) {
        // app.exec() has returned by now, so a second loop keeps events flowing while the jobs
        // stop.
        QEventLoop jobsStopping;
        QObject::connect(launchd.get(), &SimulatedLaunchd::jobsEnded, &jobsStopping, &QEventLoop::quit);
        // Five seconds beyond the grace; whichever comes first, this timer or jobsEnded, ends the
        // wait.
        QTimer::singleShot(SimulatedLaunchd::kStopGraceMs + 5000, &jobsStopping, &QEventLoop::quit);
        if (launchd->shutdown())
            jobsStopping.exec();
    }
    // Closed only after the wait above, because stopping jobs may still send requests.
    server.close();
    return status;
}
