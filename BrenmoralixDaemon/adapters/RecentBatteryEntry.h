#pragma once

#include "platform/clock/Scheduler.h"
#include "platform/power/PowerLayers.h"

#include <memory>
#include <mutex>
#include <optional>

// The battery's registry entry as the service reads it on each poll: the battery reader takes it
// with the power sources in one readout, and the smart battery reads it again a moment later for
// the history sample (on the main queue). On a Mac both name the one entry (the smart battery is
// the power source the registry finds), so the smart battery's read takes a read of the entry made
// within the last second instead of asking the machine again. The reader always asks: its
// readings, forced ones on wake among them, stay fresh. Any thread.
class RecentBatteryEntry final : public platform::power::BatteryReadouts, public platform::power::BatteryRegistry {
public:
    // How long a read stands for the entry: well inside the 10 s between readings.
    static constexpr platform::Duration kFresh = platform::seconds(1);

    RecentBatteryEntry(std::shared_ptr<platform::power::BatteryReadouts> readouts,
                       std::shared_ptr<platform::power::BatteryRegistry> registry, platform::Scheduler& scheduler);

    platform::power::BatteryReadout copyReadout() override;
    std::optional<QVariantMap> copyProperties(const QString& serviceClass) override;

private:
    static bool isBatteryEntry(const QString& serviceClass);
    void remember(const std::optional<QVariantMap>& properties);

    std::shared_ptr<platform::power::BatteryReadouts> readouts_;
    std::shared_ptr<platform::power::BatteryRegistry> registry_;
    platform::Scheduler& scheduler_;
    std::mutex mutex_;
    std::optional<QVariantMap> last_; // the last read that found the entry
    platform::MonotonicTime readAt_{};
};
