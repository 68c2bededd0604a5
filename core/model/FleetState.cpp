#include "core/model/FleetState.h"

const QString FleetState::kSelectedDeviceIDKey = QStringLiteral("app.brenmoralix.selectedDeviceID");

FleetState::FleetState(std::shared_ptr<platform::Preferences> preferences, QObject* parent)
    : QObject(parent), preferences_(std::move(preferences)) {}

void FleetState::setFleetStates(std::vector<SharedBatteryState> value) {
    fleetStates_ = std::move(value);
    emit fleetStatesChanged();
}

void FleetState::setSelectedDeviceID(std::optional<QString> value) {
    const bool changed = value != selectedDeviceID_;
    selectedDeviceID_ = std::move(value);
    emit selectedDeviceIDChanged();
    if (selectedDeviceID_)
        preferences_->setString(kSelectedDeviceIDKey, *selectedDeviceID_);
    else
        preferences_->remove(kSelectedDeviceIDKey);
    if (changed)
        emit followedDeviceSwitched();
}
