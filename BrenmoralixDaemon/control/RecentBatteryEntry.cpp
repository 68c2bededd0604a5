/*
 * Passes registry reads through and remembers the latest battery entry, so that a smart-battery
 * read within kFresh of it is answered without asking the registry. A power-source read asks anew
 * each time but renews what is remembered.
 */
#include "BrenmoralixDaemon/control/RecentBatteryEntry.h"

RecentBatteryEntry::RecentBatteryEntry(std::shared_ptr<platform::power::BatteryRegistry> registry,
                                       platform::Scheduler& scheduler)
    : registry_(std::move(registry)), scheduler_(scheduler) {}

bool RecentBatteryEntry::isBatteryEntry(const QString& serviceClass) {
    return serviceClass == platform::power::kPowerSourceClass || serviceClass == platform::power::kSmartBatteryClass;
}

std::optional<QVariantMap> RecentBatteryEntry::copyProperties(const QString& serviceClass) {
    if (!isBatteryEntry(serviceClass))
        return registry_->copyProperties(serviceClass);
    if (serviceClass == platform::power::kSmartBatteryClass) {
        const std::lock_guard lock(mutex_);
        // An empty result is stored like any other but not served from here, so the next read asks
        // the registry again.
        if (last_ && scheduler_.monotonicNow() - readAt_ < kFresh)
            return last_;
    }
    // Asked outside the lock: two reads at once both ask, and the later one stays.
    std::optional<QVariantMap> properties = registry_->copyProperties(serviceClass);
    const std::lock_guard lock(mutex_);
    last_ = properties;
    readAt_ = scheduler_.monotonicNow();
    return properties;
}
