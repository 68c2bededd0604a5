#pragma once

#include "platform/thermal/ThermalState.h"

#include <QString>

#include <memory>

namespace platform::power {
class UdevMonitor;
}

namespace platform::thermal {

// The thermal state of a Linux machine from its thermal zones (/sys/class/thermal): the hottest
// zone against its own trip points, as the firmware set them. At or past a critical (or hot) trip
// the state is critical; at or past a passive trip, where the machine starts to slow itself, it is
// serious; within 10 °C below that, fair; nominal otherwise. Zones without trip points say nothing.
// The zones' udev events announce changes; a zone that sends none is read again at each look.
class ThermalZoneState final : public ThermalStateSource {
public:
    explicit ThermalZoneState(QString root = QStringLiteral("/sys/class/thermal"));
    ~ThermalZoneState() override;

    int currentState() override;
    // Main queue only.
    void setChangeHandler(std::function<void(int state)> handler) override;

private:
    QString root_;
    std::unique_ptr<power::UdevMonitor> monitor_;
};

} // namespace platform::thermal
