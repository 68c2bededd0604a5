/*
 * Presents the battery model to the fleet hook through one narrow interface. The view keeps no
 * state beyond its reference to the model: it gathers a status from the live readings, the service
 * and the settings at the moment of the call, and passes the rest on to the model, its fleet state
 * or its notices. Changes travel the other way through the connections made by watch, whose
 * callbacks carry no data, so the listener calls back for a fresh status.
 */
#include "core/model/ModelFleetView.h"

#include "core/model/BatteryLiveState.h"
#include "core/model/BatteryModel.h"
#include "core/model/FleetState.h"
#include "core/model/ModelSettings.h"
#include "core/model/NoticeState.h"
#include "core/model/RemoteCommandApply.h"
#include "core/model/ServiceState.h"

ModelFleetView::ModelFleetView(BatteryModel& model) : model_(model) {
    // Qt deletes children in the parent's QObject destructor, when the model's own members are
    // already gone, so nothing that runs during this object's destruction may use model_.
    setParent(&model);
}

SyncedStatus ModelFleetView::syncedStatus() const {
    const BatteryLiveState& live = *model_.live();
    const ModelSettings& settings = *model_.settings();
    SyncedStatus status;
    status.percentage = live.percentage();
    status.isCharging = live.isCharging();
    // This is the state the display logic settled on, which can differ from the reading above: at
    // the limit applyVisualLogic shows idle whatever isCharging says.
    status.isChargingShown = live.chargingState() == ChargingState::charging;
    status.thermalState = live.thermalStateName();
    status.calibrationPhase = model_.service()->calibrationPhase();
    status.chargeLimit = settings.customChargeLimit();
    status.lowBatteryLimit = settings.lowBatteryLimit();
    // A profile never edited on this Mac carries the distant past here, not an empty value.
    status.profileEditedAt = settings.profileEditedAt();
    status.appleRecommendedMode = settings.isAppleRecommendedModeEnabled();
    status.storageMode = settings.isStorageModeEnabled();
    return status;
}

BatteryHealthReading ModelFleetView::readBatteryHealth() {
    return model_.readBatteryHealth();
}

bool ModelFleetView::isSimulationModeEnabled() const {
    return model_.notices()->isSimulationModeEnabled();
}

// The caller gets the connections to drop them itself; they also end with `context`. One local
// edit of the limit can call statusChanged twice, for the limit and for the edit stamp, so the
// callback must bear repeats. The recommended and storage modes have no connection of their own
// and are noticed through that stamp.
std::vector<QMetaObject::Connection> ModelFleetView::watch(QObject* context, std::function<void()> statusChanged,
                                                           std::function<void()> followedSwitched) {
    // The readings (from the battery reader, or the service's when there is none), the thermal
    // state, the calibration phase and the profile.
    return {
        QObject::connect(model_.live(), &BatteryLiveState::percentageChanged, context, statusChanged),
        QObject::connect(model_.live(), &BatteryLiveState::isChargingChanged, context, statusChanged),
        QObject::connect(model_.live(), &BatteryLiveState::thermalStateChanged, context, statusChanged),
        QObject::connect(model_.service(), &ServiceState::calibrationPhaseChanged, context, statusChanged),
        QObject::connect(model_.settings(), &ModelSettings::customChargeLimitChanged, context, statusChanged),
        QObject::connect(model_.settings(), &ModelSettings::lowBatteryLimitChanged, context, statusChanged),
        QObject::connect(model_.settings(), &ModelSettings::profileEditedAtChanged, context, statusChanged),
        QObject::connect(model_.fleet(), &FleetState::followedDeviceSwitched, context, std::move(followedSwitched)),
    };
}

devicesync::FleetReports& ModelFleetView::fleetReports() {
    return *model_.fleet();
}

void ModelFleetView::setFleetRefreshing(bool refreshing) {
    model_.fleet()->setIsRefreshing(refreshing);
}

QString ModelFleetView::completeFleetRefresh(const std::vector<SharedBatteryState>& fetched,
                                             const QString& thisDeviceID, platform::WallTime now) {
    return model_.fleet()->completeFleetRefresh(fetched, thisDeviceID, now);
}

std::optional<QString> ModelFleetView::followedDeviceID() const {
    return model_.fleet()->selectedDeviceID();
}

void ModelFleetView::adoptFollowedState(const SharedBatteryState& state) {
    model_.fleet()->adoptFollowedState(state);
}

void ModelFleetView::applyRemoteCommand(const SharedBatteryState& command) {
    remotecommand::apply(model_, command);
}
