/*
 * Picks the service-management back end from the environment or the build's default, and
 * constructs it. Both back ends take over the same kind of login-item store, so that part doesn't
 * depend on the choice.
 */
#include "platform/servicemanagement/ServiceManagerFactory.h"

#include "platform/machine/SocketChannel.h"
#include "platform/paths/Paths.h"
#include "platform/prefs/Preferences.h"
#include "platform/servicemanagement/SimulatedServiceManager.h"
#include "platform/servicemanagement/SystemdServiceManager.h"

namespace platform::servicemanagement {

Backend configuredBackend() {
    // The built-in default applies only when the variable is unset; one set to an empty string
    // selects the simulated back end.
    const QString chosen = qEnvironmentVariable("BRX_SERVICE_MANAGER", QStringLiteral(BRX_DEFAULT_SERVICE_MANAGER));
    // The match is exact: "Systemd" also gives the simulated one.
    return chosen == QLatin1String("systemd") ? Backend::Systemd : Backend::Simulated;
}

std::unique_ptr<ServiceManager> makeServiceManager(ProcessRunner& runner, const QString& bundlePath) {
    XdgLoginItems loginItems(bundlePath, QString(preferenceDomains::application), paths::autostartDir());
    if (configuredBackend() == Backend::Systemd)
        return std::make_unique<SystemdServiceManager>(runner, std::move(loginItems));
    return std::make_unique<SimulatedServiceManager>(
        std::make_shared<machine::SocketChannel>(paths::simulatedMacSocket()), std::move(loginItems));
}

} // namespace platform::servicemanagement
