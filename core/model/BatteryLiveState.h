#pragma once

#include "core/model/ModelEnums.h"
#include "core/model/ModelProperties.h"
#include "core/services/ThermalMonitorService.h"

#include <QObject>
#include <QString>

// The fast-changing battery readings that the pages show. They live apart from the model so that a
// new reading wakes only the views that show readings. Every write announces a change, also of an
// equal value. Main thread only.
class BatteryLiveState final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString thermalStateName READ thermalStateName NOTIFY thermalStateChanged)

public:
    using ThermalState = ThermalMonitorService::ThermalState;

    explicit BatteryLiveState(QObject* parent = nullptr);

    ThermalState thermalState() const { return thermalState_; }
    QString thermalStateName() const; // "Nominal", "Fair", "Serious", "Critical"
    void setThermalState(ThermalState value);

signals:
    void thermalStateChanged();

private:
    ThermalState thermalState_ = ThermalState::nominal;

    // Whether any reading has come (from the battery reader, or the service's when there is no
    // reader): until then the values below are placeholders that no view may show as readings.
    BRX_OBSERVABLE(bool, hasReading, HasReading, false)
    BRX_OBSERVABLE(double, percentage, Percentage, 50) // percent of full charge
    BRX_OBSERVABLE(ModelEnums::ChargingState, chargingState, ChargingState, ChargingState::idle)
    BRX_OBSERVABLE(QString, powerSource, PowerSource, QStringLiteral("Battery"))
    BRX_OBSERVABLE(qint64, timeToFull, TimeToFull, -1)   // minutes; -1: no estimate
    BRX_OBSERVABLE(qint64, timeToEmpty, TimeToEmpty, -1) // minutes; -1: no estimate
    BRX_OBSERVABLE(qint64, timeToLimit, TimeToLimit, -1) // minutes; -1: no estimate
    BRX_OBSERVABLE(double, acWatts, AcWatts, 0)
    BRX_OBSERVABLE(double, batteryWatts, BatteryWatts, 0)
    BRX_OBSERVABLE(double, temperature, Temperature, 25) // degrees Celsius
    BRX_OBSERVABLE(bool, isCharging, IsCharging, false)
    BRX_OBSERVABLE_OPTIONAL(qint64, cycleCount, CycleCount) // as the battery reports it
    // What the system draws as this machine measures it, in watts; none where it measures none.
    BRX_OBSERVABLE_OPTIONAL(double, systemWatts, SystemWatts)
    // What the machine has to read: a battery (a laptop may have been started without one) and a
    // sensor its thermal state is read from; without one, its readings or that state are only start
    // values.
    BRX_OBSERVABLE(bool, hasBattery, HasBattery, true)
    BRX_OBSERVABLE(bool, hasThermalSensor, HasThermalSensor, true)
};
