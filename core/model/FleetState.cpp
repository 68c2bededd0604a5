#include "core/model/FleetState.h"

#include <algorithm>

const QString FleetState::kSelectedDeviceIDKey = QStringLiteral("app.brenmoralix.selectedDeviceID");

FleetState::FleetState(std::shared_ptr<platform::Preferences> preferences, QObject* parent)
    : QObject(parent), preferences_(std::move(preferences)) {}

void FleetState::setFleetStates(std::vector<SharedBatteryState> value) {
    fleetStates_ = std::move(value);
    emit fleetStatesChanged();
}

void FleetState::report(const SharedBatteryState& record, devicesync::Source source) {
    Q_UNUSED(source);
    const QString id = record.id();
    const auto it = std::find_if(fleetStates_.begin(), fleetStates_.end(),
                                 [&](const SharedBatteryState& known) { return known.id() == id; });
    if (it != fleetStates_.end())
        *it = record;
    else
        fleetStates_.push_back(record);
    emit fleetStatesChanged();
}

void FleetState::forget(const QString& deviceID, devicesync::Source source) {
    Q_UNUSED(source);
    const auto removed =
        std::erase_if(fleetStates_, [&](const SharedBatteryState& known) { return known.id() == deviceID; });
    if (removed > 0)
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
