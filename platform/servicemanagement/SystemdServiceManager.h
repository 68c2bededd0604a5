#pragma once

#include "platform/process/ProcessRunner.h"
#include "platform/servicemanagement/ServiceManager.h"
#include "platform/servicemanagement/XdgLoginItems.h"

#include <QStringList>

namespace platform::servicemanagement {

// A real install on Linux: the service is the systemd system unit named after its property list
// ("app.brenmoralix.daemon.plist" is "app.brenmoralix.daemon.service"), installed with the programs
// and enabled or disabled only through the privileged helper, which pkexec runs after polkit's
// check of the action "app.brenmoralix.service.manage". The helper takes one verb from a fixed set
// and passes nothing of the caller's on. Login items are the user's autostart entries.
namespace systemd {

inline const QString kUnit = QStringLiteral("app.brenmoralix.daemon.service");
inline const QString kLabel = QStringLiteral("app.brenmoralix.daemon");

// The helper's verbs and the systemctl arguments each stands for; nothing when `verb` is not one.
std::optional<QStringList> helperCommand(const QString& verb);

// The helper verb that a launchctl line asks for (bootstrap: enable, kickstart: start or restart
// with -k, bootout: disable); nothing for a line about another job or another command.
std::optional<QString> helperVerbForLaunchctl(const QStringList& launchctlArgs);

// What `launchctl list <label>` prints and how it ends, from the unit's properties as
// `systemctl show -p LoadState,UnitFileState,ActiveState,MainPID` prints them.
struct Listing {
    int exitStatus = 0;
    QString standardOutput;
    QString standardError;
};
Listing launchctlListing(const QString& label, const QString& systemctlShowOutput);

// The status of the unit from the same properties.
ServiceStatus unitStatus(const QString& systemctlShowOutput);

// The service-management error for a helper run through pkexec that did not succeed.
ServiceError helperError(const ProcessResult& result);

QString systemctlPath();
QString pkexecPath();

// A run of `executable` with `arguments`, stopped after `timeout`.
ProcessRequest toolRequest(const QString& executable, const QStringList& arguments, Duration timeout);
// The helper run through pkexec with `verb` (long enough for the user to answer the dialog).
ProcessRequest helperRequest(const QString& verb);

} // namespace systemd

class SystemdServiceManager final : public ServiceManager {
public:
    SystemdServiceManager(ProcessRunner& runner, XdgLoginItems loginItems);

    ServiceStatus status(const ServiceId& service) override;
    std::optional<ServiceError> registerService(const ServiceId& service) override;
    std::optional<ServiceError> unregisterService(const ServiceId& service) override;
    QString launchctlPath() const override;
    QString loginItemsFolder() const override { return loginItems_.folder(); }
    // The unit runs the installed copy: only that copy registers it.
    QString requiredBundleFolder() const override { return QStringLiteral(BRX_SYSTEM_PREFIX) + QLatin1Char('/'); }
    InstallationWording wording() const override { return InstallationWording::linuxSystem; }
    QString legacyDaemonPath(const QString& plistName) const override;
    LegacyRemoval removeLegacyDaemon(const QString& plistName) override;

private:
    std::optional<ServiceError> runHelper(const QString& verb);

    ProcessRunner& runner_;
    XdgLoginItems loginItems_;
};

} // namespace platform::servicemanagement
