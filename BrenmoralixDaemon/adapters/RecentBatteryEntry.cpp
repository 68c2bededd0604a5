/*
 * Passes battery reads on to the readouts and the registry, keeping the latest properties and
 * their time so that a smart-battery lookup soon after can reuse them. The lock guards only that
 * copy and time, so no thread waits on it while another asks the machine.
 */
#include "BrenmoralixDaemon/adapters/RecentBatteryEntry.h"

RecentBatteryEntry::RecentBatteryEntry(std::shared_ptr<platform::power::BatteryReadouts> readouts,
                                       std::shared_ptr<platform::power::BatteryRegistry> registry,
                                       platform::Scheduler& scheduler)
    : readouts_(std::move(readouts)), registry_(std::move(registry)), scheduler_(scheduler) {}

bool RecentBatteryEntry::isBatteryEntry(const QString& serviceClass) {
    return serviceClass == platform::power::kPowerSourceClass || serviceClass == platform::power::kSmartBatteryClass;
}

// Asked outside the lock: two reads at once both ask, and the later one stays.
void RecentBatteryEntry::remember(const std::optional<QVariantMap>& properties) {
    const std::lock_guard lock(mutex_);
    last_ = properties;
    readAt_ = scheduler_.monotonicNow();
}

platform::power::BatteryReadout RecentBatteryEntry::copyReadout() {
    platform::power::BatteryReadout readout = readouts_->copyReadout();
    // A readout without properties empties the copy, so older values cannot outlive a failed read.
    remember(readout.registryProperties);
    return readout;
}

std::optional<QVariantMap> RecentBatteryEntry::copyProperties(const QString& serviceClass) {
    if (!isBatteryEntry(serviceClass))
        return registry_->copyProperties(serviceClass);
    if (serviceClass == platform::power::kSmartBatteryClass) {
        const std::lock_guard lock(mutex_);
        // An empty copy is not served: the lookup asks again. At exactly one second the copy is
        // already stale.
        if (last_ && scheduler_.monotonicNow() - readAt_ < kFresh)
            return last_;
    }
    std::optional<QVariantMap> properties = registry_->copyProperties(serviceClass);
    remember(properties);
    return properties;
}
