/*
 * Joins the panel and the model in both directions, in one constructor. The table pairs each panel
 * input with its source and the signal that calls for a new read, and the three connections after
 * it carry edits the other way. An edited limit or switch is stored in the model first, and its
 * row in the table then reads it back.
 */
#include "Brenmoralix/shell/ModelPanelBinding.h"

#include "Brenmoralix/frame/PageViewModel.h"

#include "core/model/BatteryModel.h"
#include "core/services/PredictionEngine.h"

namespace {

// The health trend of the service's history; read again only when the history changes, not on every reading.
std::optional<double> degradationRate(const ServiceState& service) {
    // The engine takes its own History type, built from the whole range. An empty history gives an
    // empty range, and a missing rate reaches the panel as an empty optional.
    const std::vector<KXHistorySnapshot>& history = service.history();
    return PredictionEngine::degradationRatePerMonth(PredictionEngine::History(history.begin(), history.end()));
}

} // namespace

ModelPanelBinding::ModelPanelBinding(BatteryModel& model, MenuBarPanelModel& panel, QObject* parent) : QObject(parent) {
    BatteryLiveState* live = model.live();
    ModelSettings* settings = model.settings();
    ServiceState* service = model.service();
    using In = PanelInputs;
    // No pointer to the binding is kept, so its lifetime rests on `this`, its last argument. Rows
    // that are not a plain property name a source, a reader and a signal: isCharging is true for
    // ChargingState::charging and false for every other state.
    new InputsBinding(
        panel,
        {
            {&In::hasReading, BRX_PROPERTY_OF(live, hasReading)},
            {&In::hasBattery, BRX_PROPERTY_OF(live, hasBattery)},
            {&In::percentage, BRX_PROPERTY_OF(live, percentage)},
            {&In::isCharging, live,
             [](const BatteryLiveState& l) { return l.chargingState() == ChargingState::charging; },
             &BatteryLiveState::chargingStateChanged},
            {&In::isAppleRecommendedModeEnabled, BRX_PROPERTY_OF(settings, isAppleRecommendedModeEnabled)},
            {&In::chargeLimit, BRX_PROPERTY_OF(settings, customChargeLimit)},
            {&In::timeToFull, BRX_PROPERTY_OF(live, timeToFull)},
            {&In::timeToEmpty, BRX_PROPERTY_OF(live, timeToEmpty)},
            {&In::timeToLimit, BRX_PROPERTY_OF(live, timeToLimit)},
            {&In::thermalState, live, &BatteryLiveState::thermalStateName, &BatteryLiveState::thermalStateChanged},
            {&In::hasThermalSensor, BRX_PROPERTY_OF(live, hasThermalSensor)},
            {&In::powerSource, BRX_PROPERTY_OF(live, powerSource)},
            {&In::acWatts, BRX_PROPERTY_OF(live, acWatts)},
            {&In::batteryWatts, BRX_PROPERTY_OF(live, batteryWatts)},
            {&In::degradationRatePerMonth, service, degradationRate, &ServiceState::historyChanged},
            {&In::cycleCount, BRX_PROPERTY_OF(live, cycleCount)},
            {&In::isTemporaryOverrideEnabled, BRX_PROPERTY_OF(settings, isTemporaryOverrideEnabled)},
            {&In::isServiceReachable, BRX_PROPERTY_OF(service, isDaemonConnected)},
            {&In::settingsSaveFailure, BRX_PROPERTY_OF(service, settingsSaveFailure)},
            {&In::limitInForce, BRX_PROPERTY_OF(service, limitInForce)},
            {&In::limitRefusal, BRX_PROPERTY_OF(service, limitRefusal)},
        },
        this);

    connect(&panel, &MenuBarPanelModel::limitEdited, settings, &ModelSettings::setCustomChargeLimit);
    connect(&panel, &MenuBarPanelModel::appleRecommendedModeEdited, settings,
            &ModelSettings::setIsAppleRecommendedModeEnabled);
    // Goes to the model, not straight to a settings setter like the two above; the
    // isTemporaryOverrideEnabled row shows the outcome.
    connect(&panel, &MenuBarPanelModel::quickChargeToggled, &model, &BatteryModel::toggleTemporaryOverride);
}
