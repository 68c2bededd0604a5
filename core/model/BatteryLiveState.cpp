#include "core/model/BatteryLiveState.h"

BatteryLiveState::BatteryLiveState(QObject* parent) : QObject(parent) {}

QString BatteryLiveState::thermalStateName() const {
    return ThermalMonitorService::rawValue(thermalState_);
}

void BatteryLiveState::setPercentage(double value) {
    percentage_ = value;
    emit percentageChanged();
}

void BatteryLiveState::setChargingState(ChargingState value) {
    chargingState_ = value;
    emit chargingStateChanged();
}

void BatteryLiveState::setThermalState(ThermalState value) {
    thermalState_ = value;
    emit thermalStateChanged();
}

void BatteryLiveState::setPowerSource(const QString& value) {
    powerSource_ = value;
    emit powerSourceChanged();
}

void BatteryLiveState::setTimeToFull(qint64 value) {
    timeToFull_ = value;
    emit timeToFullChanged();
}

void BatteryLiveState::setTimeToEmpty(qint64 value) {
    timeToEmpty_ = value;
    emit timeToEmptyChanged();
}

void BatteryLiveState::setTimeToLimit(qint64 value) {
    timeToLimit_ = value;
    emit timeToLimitChanged();
}

void BatteryLiveState::setAcWatts(double value) {
    acWatts_ = value;
    emit acWattsChanged();
}

void BatteryLiveState::setBatteryWatts(double value) {
    batteryWatts_ = value;
    emit batteryWattsChanged();
}

void BatteryLiveState::setTemperature(double value) {
    temperature_ = value;
    emit temperatureChanged();
}

void BatteryLiveState::setIsCharging(bool value) {
    isCharging_ = value;
    emit isChargingChanged();
}
