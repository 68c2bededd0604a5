/*
 * Routes each request by service kind: daemon requests go over the machine channel as named
 * operations, and other kinds go to the login items object. A daemon request can fail on two
 * levels, because the channel may give no answer or the answer may carry an error of its own.
 * Status questions turn a missing answer into a plain "not registered" or "not running", while
 * register and unregister return it as an error. Nothing about a daemon is remembered between
 * calls, so each call asks the machine again.
 */
#include "platform/servicemanagement/SimulatedServiceManager.h"

#include "platform/machine/MachineChannel.h"
#include "platform/paths/Paths.h"
#include "platform/process/SystemTools.h"

#include <QJsonArray>

namespace platform::servicemanagement {

namespace {

// Compares against statusName for each status, so the spelling of the names stays in one place. An
// unknown name gives nothing, and the caller picks the fallback.
std::optional<ServiceStatus> statusFromName(const QString& name) {
    for (const ServiceStatus status : {ServiceStatus::NotRegistered, ServiceStatus::Enabled,
                                       ServiceStatus::RequiresApproval, ServiceStatus::NotFound}) {
        if (statusName(status) == name)
            return status;
    }
    return std::nullopt;
}

ServiceError unavailable(const QString& why) {
    return {errorDomain::serviceManagement, errorCode::serviceUnavailable,
            QStringLiteral("The service manager does not answer: %1").arg(why)};
}

} // namespace

SimulatedServiceManager::SimulatedServiceManager(std::shared_ptr<machine::MachineChannel> machine,
                                                 XdgLoginItems loginItems)
    : machine_(std::move(machine)), loginItems_(std::move(loginItems)) {}

ServiceStatus SimulatedServiceManager::status(const ServiceId& service) {
    if (service.kind != ServiceKind::Daemon)
        return loginItems_.status(service);
    const machine::MachineReply reply = machine_->call(QStringLiteral("launchd.status"), {{"name", service.plistName}});
    // A machine that does not answer has nothing registered.
    if (!reply.ok)
        return ServiceStatus::NotRegistered;
    return statusFromName(reply.result.value("status").toString()).value_or(ServiceStatus::NotRegistered);
}

// Gives nothing on success. The channel's failure is checked first, because the result is only
// worth reading once the machine has answered.
std::optional<ServiceError> SimulatedServiceManager::daemonRequest(const QString& op, const QString& plistName) {
    const machine::MachineReply reply = machine_->call(op, {{"name", plistName}});
    if (!reply.ok)
        return unavailable(reply.errorMessage);
    // toObject gives an empty object when "error" is absent or is not an object, so a reply
    // without an error counts as success.
    const QJsonObject error = reply.result.value("error").toObject();
    if (error.isEmpty())
        return std::nullopt;
    return ServiceError{error.value("domain").toString(), error.value("code").toInt(),
                        error.value("description").toString()};
}

std::optional<ServiceError> SimulatedServiceManager::registerService(const ServiceId& service) {
    if (service.kind != ServiceKind::Daemon)
        return loginItems_.registerService(service);
    return daemonRequest(QStringLiteral("launchd.register"), service.plistName);
}

std::optional<ServiceError> SimulatedServiceManager::unregisterService(const ServiceId& service) {
    if (service.kind != ServiceKind::Daemon)
        return loginItems_.unregisterService(service);
    return daemonRequest(QStringLiteral("launchd.unregister"), service.plistName);
}

QString SimulatedServiceManager::launchctlPath() const {
    return systemToolPath(QStringLiteral("/bin/launchctl"));
}

// Both return paths give a value, so callers of this back end get a definite yes or no. A reply
// without a numeric "status" reads as -1 and so counts as a failed listing.
std::optional<bool> SimulatedServiceManager::jobRuns(const QString& label) {
    // The same request the launchctl stand-in sends for "launchctl list LABEL".
    const machine::MachineReply reply =
        machine_->call(QStringLiteral("tool.run"),
                       {{"tool", QStringLiteral("launchctl")}, {"args", QJsonArray{QStringLiteral("list"), label}}});
    // A machine that does not answer runs no job.
    if (!reply.ok || reply.result.value("status").toInt(-1) != 0)
        return false;
    // A job can be listed without running: the listing must hold the quoted PID key, and a
    // successful listing without it gives false.
    return reply.result.value("stdout").toString().contains(QLatin1String("\"PID\""));
}

QString SimulatedServiceManager::legacyDaemonPath(const QString& plistName) const {
    return paths::simulatedServiceManagerDir() + QStringLiteral("/LaunchDaemons/") + plistName;
}

// When the machine does not answer, both flags stay false and the channel's message takes the
// place of the detail text.
LegacyRemoval SimulatedServiceManager::removeLegacyDaemon(const QString& plistName) {
    const machine::MachineReply reply = machine_->call(QStringLiteral("launchd.removeLegacy"), {{"name", plistName}});
    if (!reply.ok)
        return {false, false, reply.errorMessage};
    return {reply.result.value("removed").toBool(), reply.result.value("declined").toBool(),
            reply.result.value("detail").toString()};
}

} // namespace platform::servicemanagement
