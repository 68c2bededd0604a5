#include "core/model/FleetState.h"

#include <algorithm>
#include <cmath>
#include <limits>

const QString FleetState::kSelectedDeviceIDKey = QStringLiteral("app.brenmoralix.selectedDeviceID");

namespace {

platform::WallTime lastUpdateOf(const SharedBatteryState& state) {
    return state.lastUpdate.value_or(platform::WallTime::min());
}

bool hasDeviceID(const SharedBatteryState& state, const std::optional<QString>& deviceID) {
    return state.deviceID == deviceID;
}

} // namespace

FleetState::FleetState(std::shared_ptr<platform::Preferences> preferences, QObject* parent)
    : QObject(parent), preferences_(std::move(preferences)) {
    // The Mac the user followed before: the next fleet fetch shows it again.
    if (auto stored = preferences_->stringValue(kSelectedDeviceIDKey); stored && !stored->isEmpty())
        selectedDeviceID_ = std::move(stored);
}

void FleetState::setFleetStates(std::vector<SharedBatteryState> value) {
    if (value == fleetStates_)
        return;
    fleetStates_ = std::move(value);
    emit fleetStatesChanged();
}

void FleetState::report(const SharedBatteryState& record, devicesync::Source source) {
    Q_UNUSED(source);
    const QString id = record.id();
    const auto it = std::find_if(fleetStates_.begin(), fleetStates_.end(),
                                 [&](const SharedBatteryState& known) { return known.id() == id; });
    if (it == fleetStates_.end()) {
        fleetStates_.push_back(record);
        emit fleetStatesChanged();
    } else if (!(*it == record)) {
        *it = record;
        emit fleetStatesChanged();
    }
    if (selectedDeviceID_ && record.deviceID == selectedDeviceID_)
        followCopy(record);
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

void FleetState::setFollowedState(std::optional<SharedBatteryState> state) {
    if (state == followedState_)
        return;
    followedState_ = std::move(state);
    emit followedStateChanged();
}

QString FleetState::completeFleetRefresh(const std::vector<SharedBatteryState>& fetched, const QString& thisDeviceID,
                                         WallTime now) {
    const WallTime cutoff = now - kFleetAgeCutoff;
    std::vector<SharedBatteryState> fleet;
    for (const SharedBatteryState& state : fetched) {
        // This Mac is known by its device id: another Mac may well carry the same name.
        if (state.deviceID && *state.deviceID == thisDeviceID)
            continue;
        // The registry's entry has no platform, and only Macs are followed.
        if (state.platform != QLatin1String("macOS") || lastUpdateOf(state) <= cutoff)
            continue;
        fleet.push_back(state);
    }
    const std::size_t kept = fleet.size();
    setFleetStates(std::move(fleet));
    if (const auto preferred = preferredFleetState(fleetStates_)) {
        const auto selected =
            selectedDeviceID_
                ? std::find_if(fetched.begin(), fetched.end(),
                               [&](const SharedBatteryState& s) { return hasDeviceID(s, selectedDeviceID_); })
                : fetched.end();
        if (selected != fetched.end()) {
            followCopy(*selected);
        } else {
            if (selectedDeviceID_ != preferred->deviceID)
                setSelectedDeviceID(preferred->deviceID);
            followCopy(*preferred);
        }
    }
    return fleetDiagnosticLine(fetched, kept);
}

std::optional<SharedBatteryState> FleetState::preferredFleetState(const std::vector<SharedBatteryState>& states) const {
    if (selectedDeviceID_) {
        const auto selected = std::find_if(states.begin(), states.end(), [&](const SharedBatteryState& s) {
            return hasDeviceID(s, selectedDeviceID_);
        });
        if (selected != states.end())
            return *selected;
    }
    if (states.empty())
        return std::nullopt;
    // Only a strictly later time replaces the best: of equal times the first in the list wins.
    auto best = states.begin();
    for (auto it = std::next(states.begin()); it != states.end(); ++it) {
        if (lastUpdateOf(*it) > lastUpdateOf(*best))
            best = it;
    }
    return *best;
}

void FleetState::selectFleetDevice(const std::optional<QString>& deviceID) {
    setSelectedDeviceID(deviceID);
    const auto found = std::find_if(fleetStates_.begin(), fleetStates_.end(),
                                    [&](const SharedBatteryState& s) { return hasDeviceID(s, deviceID); });
    const auto state = found != fleetStates_.end() ? std::optional(*found) : preferredFleetState(fleetStates_);
    if (state)
        followCopy(*state);
}

void FleetState::followCopy(const SharedBatteryState& copy) {
    SharedBatteryState state = copy;
    // The fleet's copy of a record and a nearby peer's state leave out what only a full read of the
    // record brings: the followed Mac's own low-battery limit, band, hysteresis and switches. Over a
    // state of the same Mac those (the rows of the state's table kept if missing) stay as last read,
    // rather than going blank until its next change.
    if (followedState_ && followedState_->deviceID == state.deviceID) {
        contract::shared::forEachField(
            [](auto row, const QString&, auto& value, const auto& known) {
                if constexpr (decltype(row)::follow == contract::shared::Follow::keptIfMissing) {
                    if (!value)
                        value = known;
                }
            },
            state, *followedState_);
    }
    setFollowedState(std::move(state));
}

void FleetState::adoptFollowedState(const SharedBatteryState& state) {
    if (selectedDeviceID_ && state.deviceID == selectedDeviceID_)
        setFollowedState(state);
}

std::optional<double> FleetState::shownPercentage(double percentage) {
    if (!std::isfinite(percentage))
        return std::nullopt;
    return std::clamp(percentage, 0.0, 100.0);
}

QString FleetState::fleetDiagnosticLine(const std::vector<SharedBatteryState>& fetched, std::size_t kept) {
    QStringList entries;
    for (const SharedBatteryState& state : fetched) {
        // A charge that is no finite number, or none a whole number can hold, is shown as unknown.
        const bool whole = std::isfinite(state.percentage) && std::abs(state.percentage) < 9.2e18;
        entries.append(QStringLiteral("%1(%2% %3)")
                           .arg(state.deviceName.value_or(QStringLiteral("?")),
                                whole ? QString::number(qint64(state.percentage)) : QStringLiteral("?"),
                                state.platform.value_or(QStringLiteral("?"))));
    }
    return QStringLiteral("FLEET_DIAG: total=%1 fleet=%2 [%3]")
        .arg(fetched.size())
        .arg(kept)
        .arg(entries.join(QStringLiteral(", ")));
}
