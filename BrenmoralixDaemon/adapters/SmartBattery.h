#pragma once

#include "platform/power/PowerLayers.h"

#include <QVariantMap>
#include <QtGlobal>

#include <memory>
#include <optional>

// The smart battery's own figures, read from its registry entry.
struct BatteryHardwareReading {
    qint64 cycleCount = 0;
    // The raw maximum capacity as a percent of the design capacity; 0 when either is unknown.
    double health = 0;
    // °C; 0 when unknown.
    double temperature = 0;
    // mAh: the fuel gauge's full-charge capacity.
    qint64 rawMaxCapacity = 0;
    // The battery controller's calibration flags; none when it reports none.
    std::optional<qint64> calibrationStatus;
    // mA: the current into the battery, negative while the battery powers the Mac; none when
    // unknown.
    std::optional<qint64> amperage;
    // mAh: the charge the fuel gauge holds, far finer than the whole percent the power sources
    // report; none when unknown.
    std::optional<qint64> rawCurrentCapacity;

    bool operator==(const BatteryHardwareReading&) const = default;
};

// The battery as the service reads it beyond the power-source readings: the smart battery's
// registry entry and macOS's battery-health condition. Without the two layers (a machine the
// service cannot read them on) there is no reading and no condition.
class SmartBattery {
public:
    SmartBattery(std::shared_ptr<platform::power::BatteryRegistry> registry,
                 std::shared_ptr<platform::power::PowerSources> powerSources);

    // None when there is no smart battery or its properties cannot be read.
    std::optional<BatteryHardwareReading> readBatteryHardware() const;
    // Whether macOS reports "Check Battery" for the internal battery; false when it cannot say.
    bool reportsCheckBattery() const;

    // The reading from the registry entry's properties. A value counts only when it is a whole
    // number; the temperature (tenths of a kelvin) only when above 0.
    static BatteryHardwareReading fromProperties(const QVariantMap& properties);

private:
    std::shared_ptr<platform::power::BatteryRegistry> registry_;
    std::shared_ptr<platform::power::PowerSources> powerSources_;
};
