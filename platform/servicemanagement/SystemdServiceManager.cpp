/*
 * Drives one fixed systemd unit, with reads and changes on separate routes: a status read runs
 * systemctl directly and parses its key=value text, while a change runs the helper through pkexec
 * with a single verb. The functions in the systemd namespace build requests and interpret text but
 * start no process; the class methods pass those requests to the runner and hand the results back
 * for interpretation. A launchctl line is translated in two steps, first to a helper verb and then
 * to systemctl arguments, so "bootout" becomes "disable" and then "disable --now" on the unit.
 * Login items bypass all of this.
 */
#include "platform/servicemanagement/SystemdServiceManager.h"

#include <QFileInfo>
#include <QHash>

namespace platform::servicemanagement {

namespace systemd {

namespace {

// Splits each line at its first equals sign, so "MainPID=812" gives "812" under "MainPID", and a
// value may itself contain equals signs. Lines without a key are skipped, and a repeated key keeps
// its last value.
QHash<QString, QString> properties(const QString& showOutput) {
    QHash<QString, QString> values;
    for (const QString& line : showOutput.split(QLatin1Char('\n'))) {
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals > 0)
            values.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return values;
}

// The states in transition count as running too: a unit that is deactivating may still have a live
// process.
bool isRunningState(const QString& activeState) {
    return activeState == QLatin1String("active") || activeState == QLatin1String("activating") ||
           activeState == QLatin1String("reloading") || activeState == QLatin1String("deactivating");
}

// The list must not be empty, because first() is the fallback. Returning a path even when none is
// executable leaves the failure to show up when the program is run.
QString firstExisting(const QStringList& candidates) {
    for (const QString& path : candidates) {
        if (QFileInfo(path).isExecutable())
            return path;
    }
    return candidates.first();
}

} // namespace

// With --now, enable also starts the unit and disable also stops it; start and restart leave alone
// whether it starts at boot.
std::optional<QStringList> helperCommand(const QString& verb) {
    if (verb == QLatin1String("enable"))
        return QStringList{QStringLiteral("enable"), QStringLiteral("--now"), kUnit};
    if (verb == QLatin1String("disable"))
        return QStringList{QStringLiteral("disable"), QStringLiteral("--now"), kUnit};
    if (verb == QLatin1String("start"))
        return QStringList{QStringLiteral("start"), kUnit};
    if (verb == QLatin1String("restart"))
        return QStringList{QStringLiteral("restart"), kUnit};
    return std::nullopt;
}

// The number and order of the arguments must match exactly. For example, kickstart with the target
// alone gives "start", kickstart with -k before the target gives "restart", and an extra argument
// gives nothing.
std::optional<QString> helperVerbForLaunchctl(const QStringList& args) {
    const QString target = QStringLiteral("system/") + kLabel;
    if (args.size() == 3 && args[0] == QLatin1String("bootstrap") && args[1] == QLatin1String("system"))
        return QStringLiteral("enable");
    if (args.size() == 2 && args[0] == QLatin1String("kickstart") && args[1] == target)
        return QStringLiteral("start");
    if (args.size() == 3 && args[0] == QLatin1String("kickstart") && args[1] == QLatin1String("-k") &&
        args[2] == target)
        return QStringLiteral("restart");
    if (args.size() == 2 && args[0] == QLatin1String("bootout") && args[1] == target)
        return QStringLiteral("disable");
    return std::nullopt;
}

// A disabled unit is still listed while it runs: UnitFileState=disabled with ActiveState=active
// counts as loaded, but with ActiveState=inactive it gives exit status 113 and the message on
// standard error.
Listing launchctlListing(const QString& label, const QString& showOutput) {
    const QHash<QString, QString> unit = properties(showOutput);
    const bool loaded = label == kLabel && unit.value(QStringLiteral("LoadState")) == QLatin1String("loaded") &&
                        (unit.value(QStringLiteral("UnitFileState")) == QLatin1String("enabled") ||
                         isRunningState(unit.value(QStringLiteral("ActiveState"))));
    if (!loaded)
        return {113, {}, QStringLiteral("Could not find service \"%1\" in domain for port\n").arg(label)};
    QString text = QStringLiteral("{\n\t\"LimitLoadToSessionType\" = \"System\";\n\t\"Label\" = \"%1\";\n").arg(label);
    bool pidOk = false;
    // systemd reports MainPID=0 when there is no main process, so only a positive number adds a
    // PID line. MainPID=812 adds "PID" = 812; and a reader can tell a running job from an idle one
    // by that line.
    const qint64 pid = unit.value(QStringLiteral("MainPID")).toLongLong(&pidOk);
    if (pidOk && pid > 0)
        text += QStringLiteral("\t\"PID\" = %1;\n").arg(pid);
    text += QStringLiteral("};\n");
    return {0, text, {}};
}

// LoadState is tested first, because the enablement state only matters for a unit that systemd
// could load. Every UnitFileState other than "enabled" counts as not registered, even if the unit
// is running at the moment.
ServiceStatus unitStatus(const QString& showOutput) {
    const QHash<QString, QString> unit = properties(showOutput);
    if (unit.value(QStringLiteral("LoadState")) != QLatin1String("loaded"))
        return ServiceStatus::NotFound;
    return unit.value(QStringLiteral("UnitFileState")) == QLatin1String("enabled") ? ServiceStatus::Enabled
                                                                                   : ServiceStatus::NotRegistered;
}

// A failed start is handled first so that its own error text is kept. After that, the two pkexec
// statuses become an authorisation error, and every other ending becomes an internal failure that
// carries the helper's trimmed standard error.
ServiceError helperError(const ProcessResult& result) {
    if (!result.started())
        return {errorDomain::serviceManagement, errorCode::internalFailure, result.startError};
    // pkexec: 126 when the user dismissed the authentication dialog, 127 when not authorised.
    if (result.exitStatus == 126 || result.exitStatus == 127)
        return {errorDomain::serviceManagement, errorCode::authorizationFailure,
                QStringLiteral("The administrator's authorisation was not given.")};
    return {errorDomain::serviceManagement, errorCode::internalFailure,
            QStringLiteral("The service helper %1: %2")
                .arg(result.summary(), result.standardErrorText().value_or(QString()).trimmed())};
}

QString systemctlPath() {
    return firstExisting({QStringLiteral("/usr/bin/systemctl"), QStringLiteral("/bin/systemctl")});
}

QString pkexecPath() {
    return QStringLiteral("/usr/bin/pkexec");
}

ProcessRequest toolRequest(const QString& executable, const QStringList& arguments, Duration timeout) {
    ProcessRequest request;
    request.executable = executable;
    request.arguments = arguments;
    request.timeout = timeout;
    return request;
}

// pkexec takes the program to run as its first argument, so the helper's path must come before the
// verb.
ProcessRequest helperRequest(const QString& verb) {
    return toolRequest(pkexecPath(), {QStringLiteral(BRX_SERVICE_HELPER_PATH), verb}, seconds(300));
}

} // namespace systemd

SystemdServiceManager::SystemdServiceManager(ProcessRunner& runner, XdgLoginItems loginItems)
    : runner_(runner), loginItems_(std::move(loginItems)) {}

ServiceStatus SystemdServiceManager::status(const ServiceId& service) {
    if (service.kind != ServiceKind::Daemon)
        return loginItems_.status(service);
    // Only one daemon exists here, so any name other than "app.brenmoralix.daemon.plist" is
    // answered without starting a process.
    if (service.plistName != systemd::kLabel + QStringLiteral(".plist"))
        return ServiceStatus::NotFound;
    const ProcessResult shown = runner_.run(systemd::toolRequest(
        systemd::systemctlPath(),
        {QStringLiteral("show"), systemd::kUnit, QStringLiteral("--property=LoadState,UnitFileState")}, seconds(10)));
    // A systemctl that cannot be run, fails or times out looks the same as a unit that is not
    // installed, and registerService then reports it that way.
    if (!shown.succeeded())
        return ServiceStatus::NotFound;
    return systemd::unitStatus(shown.standardOutputText().value_or(QString()));
}

std::optional<ServiceError> SystemdServiceManager::runHelper(const QString& verb) {
    const ProcessResult result = runner_.run(systemd::helperRequest(verb));
    if (result.succeeded())
        return std::nullopt;
    return systemd::helperError(result);
}

std::optional<ServiceError> SystemdServiceManager::registerService(const ServiceId& service) {
    if (service.kind != ServiceKind::Daemon)
        return loginItems_.registerService(service);
    // Checking first avoids asking the user for an administrator's authorisation when the unit is
    // missing or the name belongs to another daemon.
    if (status(service) == ServiceStatus::NotFound)
        return ServiceError{errorDomain::serviceManagement, errorCode::jobPlistNotFound,
                            QStringLiteral("The unit %1 is not installed.").arg(systemd::kUnit)};
    return runHelper(QStringLiteral("enable"));
}

std::optional<ServiceError> SystemdServiceManager::unregisterService(const ServiceId& service) {
    if (service.kind != ServiceKind::Daemon)
        return loginItems_.unregisterService(service);
    return runHelper(QStringLiteral("disable"));
}

QString SystemdServiceManager::launchctlPath() const {
    return QStringLiteral(BRX_SYSTEMD_LAUNCHCTL_PATH);
}

QString SystemdServiceManager::legacyDaemonPath(const QString& plistName) const {
    // No older kind of installation exists on Linux; this path is never there.
    return QStringLiteral("/Library/LaunchDaemons/") + plistName;
}

LegacyRemoval SystemdServiceManager::removeLegacyDaemon(const QString&) {
    return {false, false, QStringLiteral("no earlier installation of this kind exists on Linux")};
}

} // namespace platform::servicemanagement
