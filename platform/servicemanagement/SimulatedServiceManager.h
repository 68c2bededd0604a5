#pragma once

#include "platform/servicemanagement/ServiceManager.h"
#include "platform/servicemanagement/XdgLoginItems.h"

#include <memory>

namespace platform::machine {
class MachineChannel;
}

namespace platform::servicemanagement {

// The default back end: daemons are registered with the simulated Mac's service manager, which
// starts them and asks for approval as a test or the control tool says; login items are the
// user's autostart entries. The `launchctl` here is the stand-in that answers from the same machine.
class SimulatedServiceManager final : public ServiceManager {
public:
    SimulatedServiceManager(std::shared_ptr<machine::MachineChannel> machine, XdgLoginItems loginItems);

    ServiceStatus status(const ServiceId& service) override;
    std::optional<ServiceError> registerService(const ServiceId& service) override;
    std::optional<ServiceError> unregisterService(const ServiceId& service) override;
    QString launchctlPath() const override;
    // The machine's own listing of the job, asked over the channel the statuses use.
    std::optional<bool> jobRuns(const QString& label) override;
    QString requiredBundleFolder() const override { return {}; }
    QString loginItemsFolder() const override { return loginItems_.folder(); }
    QString legacyDaemonPath(const QString& plistName) const override;
    LegacyRemoval removeLegacyDaemon(const QString& plistName) override;

private:
    std::optional<ServiceError> daemonRequest(const QString& op, const QString& plistName);

    std::shared_ptr<machine::MachineChannel> machine_;
    XdgLoginItems loginItems_;
};

} // namespace platform::servicemanagement
