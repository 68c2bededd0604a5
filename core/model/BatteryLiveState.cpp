/*
 * Stores the thermal state, announces each write to it and gives its name as text.
 */
#include "core/model/BatteryLiveState.h"

BatteryLiveState::BatteryLiveState(QObject* parent) : QObject(parent) {}

QString BatteryLiveState::thermalStateName() const {
    return ThermalMonitorService::rawValue(thermalState_);
}

void BatteryLiveState::setThermalState(ThermalState value) {
    thermalState_ = value;
    emit thermalStateChanged();
}
