#pragma once

#include "platform/thermal/ThermalState.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace platform::power {
class UdevMonitor;
}

namespace platform::thermal {

// The thermal state of a Linux machine from its thermal zones (/sys/class/thermal): the hottest
// zone against its own trip points, as the firmware set them. At or past a critical (or hot) trip
// the state is critical; at or past a passive trip, where the machine starts to slow itself, it is
// serious; within 10 °C below that, fair; nominal otherwise. Zones without trip points say nothing.
// A machine without zones is read from its hardware monitors' temperatures (/sys/class/hwmon)
// instead, each against its own limits in the same way: its critical (or emergency) limit as a
// critical trip, its high limit as a passive one.
//
// The zones' udev events announce changes, each as it comes; but a zone rarely sends one when only
// its temperature moves, and a hardware monitor never does, so whoever already looks at the machine
// at intervals (the battery reader's poll) has the sensors read again with lookAgain().
class ThermalZoneState final : public ThermalStateSource {
public:
    explicit ThermalZoneState(QString root = QStringLiteral("/sys/class/thermal"),
                              QString hwmonRoot = QStringLiteral("/sys/class/hwmon"));
    ~ThermalZoneState() override;

    int currentState() override;
    // Main queue only.
    void setChangeHandler(std::function<void(int state)> handler) override;
    // Reads the sensors again and announces the state when it differs from the one last read.
    // Main queue only.
    void lookAgain();
    // Whether the machine has a sensor that can say anything: a temperature with a trip point or a
    // limit to hold it against.
    bool hasSensor() const;

private:
    struct Reading {
        int state = kThermalNominal;
        bool sensed = false;
    };
    Reading read() const;

    QString root_;
    QString hwmonRoot_;
    std::function<void(int state)> handler_;
    std::optional<int> lastState_;
    std::unique_ptr<power::UdevMonitor> monitor_;
};

} // namespace platform::thermal
