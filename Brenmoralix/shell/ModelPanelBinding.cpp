#include "Brenmoralix/shell/ModelPanelBinding.h"

#include "core/model/BatteryModel.h"
#include "core/services/PredictionEngine.h"

ModelPanelBinding::ModelPanelBinding(BatteryModel& model, MenuBarPanelModel& panel, QObject* parent)
    : QObject(parent), model_(model), inputs_(panel, [this] { return read(); }) {
    inputs_.follow(model_.live(), &BatteryLiveState::percentageChanged, &BatteryLiveState::chargingStateChanged,
                   &BatteryLiveState::thermalStateChanged, &BatteryLiveState::powerSourceChanged,
                   &BatteryLiveState::timeToFullChanged, &BatteryLiveState::timeToEmptyChanged,
                   &BatteryLiveState::timeToLimitChanged, &BatteryLiveState::acWattsChanged,
                   &BatteryLiveState::batteryWattsChanged, &BatteryLiveState::cycleCountChanged);
    inputs_.follow(model_.settings(), &ModelSettings::customChargeLimitChanged,
                   &ModelSettings::isAppleRecommendedModeEnabledChanged,
                   &ModelSettings::isTemporaryOverrideEnabledChanged);
    inputs_.follow(model_.service(), &ServiceState::isDaemonConnectedChanged);
    connect(model_.service(), &ServiceState::historyChanged, this, &ModelPanelBinding::historyChanged);

    ModelSettings* settings = model_.settings();
    connect(&panel, &MenuBarPanelModel::limitEdited, settings, &ModelSettings::setCustomChargeLimit);
    connect(&panel, &MenuBarPanelModel::appleRecommendedModeEdited, settings,
            &ModelSettings::setIsAppleRecommendedModeEnabled);
    connect(&panel, &MenuBarPanelModel::quickChargeToggled, &model_, &BatteryModel::toggleTemporaryOverride);
    historyChanged();
}

void ModelPanelBinding::historyChanged() {
    const std::vector<KXHistorySnapshot>& history = model_.service()->history();
    degradationRate_ =
        PredictionEngine::degradationRatePerMonth(PredictionEngine::History(history.begin(), history.end()));
    inputs_.refresh();
}

PanelInputs ModelPanelBinding::read() const {
    const BatteryLiveState& live = *model_.live();
    const ModelSettings& settings = *model_.settings();
    PanelInputs inputs;
    inputs.percentage = live.percentage();
    inputs.isCharging = live.chargingState() == ChargingState::charging;
    inputs.isAppleRecommendedModeEnabled = settings.isAppleRecommendedModeEnabled();
    inputs.chargeLimit = settings.customChargeLimit();
    inputs.timeToFull = live.timeToFull();
    inputs.timeToEmpty = live.timeToEmpty();
    inputs.timeToLimit = live.timeToLimit();
    inputs.thermalState = live.thermalStateName();
    inputs.powerSource = live.powerSource();
    inputs.acWatts = live.acWatts();
    inputs.batteryWatts = live.batteryWatts();
    inputs.degradationRatePerMonth = degradationRate_;
    inputs.cycleCount = live.cycleCount();
    inputs.isTemporaryOverrideEnabled = settings.isTemporaryOverrideEnabled();
    inputs.isServiceReachable = model_.service()->isDaemonConnected();
    return inputs;
}
