#include "Brenmoralix/shell/ModelPanelBinding.h"

#include "core/model/BatteryModel.h"
#include "core/services/PredictionEngine.h"

ModelPanelBinding::ModelPanelBinding(BatteryModel& model, MenuBarPanelModel& panel, QObject* parent)
    : QObject(parent), model_(model), panel_(panel) {
    BatteryLiveState* live = model_.live();
    for (auto signal : {&BatteryLiveState::percentageChanged, &BatteryLiveState::chargingStateChanged,
                        &BatteryLiveState::thermalStateChanged, &BatteryLiveState::powerSourceChanged,
                        &BatteryLiveState::timeToFullChanged, &BatteryLiveState::timeToEmptyChanged,
                        &BatteryLiveState::timeToLimitChanged, &BatteryLiveState::acWattsChanged,
                        &BatteryLiveState::batteryWattsChanged})
        connect(live, signal, this, &ModelPanelBinding::refresh);
    connect(&model_, &BatteryModel::customChargeLimitChanged, this, &ModelPanelBinding::refresh);
    connect(&model_, &BatteryModel::isAppleRecommendedModeEnabledChanged, this, &ModelPanelBinding::refresh);
    connect(&model_, &BatteryModel::historyChanged, this, &ModelPanelBinding::historyChanged);

    connect(&panel_, &MenuBarPanelModel::limitEdited, &model_, &BatteryModel::setCustomChargeLimit);
    connect(&panel_, &MenuBarPanelModel::appleRecommendedModeEdited, &model_,
            &BatteryModel::setIsAppleRecommendedModeEnabled);
    historyChanged();
}

void ModelPanelBinding::historyChanged() {
    const std::vector<KXHistorySnapshot>& history = model_.history();
    degradationRate_ =
        PredictionEngine::degradationRatePerMonth(PredictionEngine::History(history.begin(), history.end()));
    refresh();
}

void ModelPanelBinding::refresh() {
    const BatteryLiveState& live = *model_.live();
    MenuBarPanelModel::Inputs inputs;
    inputs.percentage = live.percentage();
    inputs.isCharging = live.chargingState() == ChargingState::charging;
    inputs.isAppleRecommendedModeEnabled = model_.isAppleRecommendedModeEnabled();
    inputs.chargeLimit = model_.customChargeLimit();
    inputs.timeToFull = live.timeToFull();
    inputs.timeToEmpty = live.timeToEmpty();
    inputs.timeToLimit = live.timeToLimit();
    inputs.thermalState = live.thermalStateName();
    inputs.powerSource = live.powerSource();
    inputs.acWatts = live.acWatts();
    inputs.batteryWatts = live.batteryWatts();
    inputs.degradationRatePerMonth = degradationRate_;
    panel_.setInputs(inputs);
}
