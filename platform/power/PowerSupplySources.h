#pragma once

#include "platform/power/PowerLayers.h"
#include "platform/power/PowerSupplyClass.h"

#include <memory>

namespace platform::power {

class UdevMonitor;

// The power sources and the battery's registry entry of a Linux machine, read from the kernel's
// power-supply class in the shapes the simulated Mac gives them. Whatever the driver does not
// report is left out of both (a reader then sees it as unknown); nothing is estimated. Changes come
// from udev's events for the class; without them (no netlink socket) setChangeHandler says so and
// the readers' own polls carry on alone.
class PowerSupplySources final : public PowerSources, public BatteryRegistry, public BatteryReadouts {
public:
    explicit PowerSupplySources(PowerSupplyClass supplies = PowerSupplyClass());
    ~PowerSupplySources() override;

    std::optional<QList<QVariantMap>> copyDescriptions() override;
    std::optional<QVariantMap> copyProperties(const QString& serviceClass) override;
    BatteryReadout copyReadout() override;
    // Main queue only: the monitor's socket is watched by the thread that sets the handler.
    bool setChangeHandler(std::function<void()> handler) override;

private:
    PowerSupplyClass supplies_;
    std::unique_ptr<UdevMonitor> monitor_;
};

} // namespace platform::power
