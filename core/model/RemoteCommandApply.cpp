/*
 * Writes a remote command into the model in two stages: four settings while the model is marked as
 * updating from outside, the rest once that mark is cleared. Each field is optional, and a setting
 * equal to the current one is skipped, because the setters announce and ask for a push even when
 * nothing changed. Calendar rules and calibration requests come last and go to the calendar and
 * the commands object instead of the settings.
 */
#include "core/model/RemoteCommandApply.h"

#include "core/model/BatteryModel.h"

#include <cmath>

namespace remotecommand {

namespace {

// Present and accepted.
std::optional<double> within(const std::optional<double>& value, contract::settings::Bounds range) {
    // A NaN, an infinity or an out-of-range number ends up as nullopt, just like an absent field,
    // so callers need a single test. A low-battery limit of 50 against 5 to 40 is dropped, not
    // clamped to 40.
    return value && accepts(range, *value) ? value : std::nullopt;
}

} // namespace

bool accepts(contract::settings::Bounds range, double value) {
    return std::isfinite(value) && contract::settings::within(range, value);
}

void apply(BatteryModel& model, const SharedBatteryState& command) {
    ModelSettings& settings = *model.settings();
    // Nothing between here and the matching reset may return early, or the mark would stay on.
    model.setUpdatingFromDaemon(true);
    if (const auto limit = within(command.remoteChargeLimit, kChargeLimitRange);
        limit && *limit != settings.customChargeLimit())
        settings.setCustomChargeLimit(*limit);
    if (command.remoteAppleMode && *command.remoteAppleMode != settings.isAppleRecommendedModeEnabled())
        settings.setIsAppleRecommendedModeEnabled(*command.remoteAppleMode);
    if (command.isStorageModeEnabled && *command.isStorageModeEnabled != settings.isStorageModeEnabled())
        settings.setIsStorageModeEnabled(*command.isStorageModeEnabled);
    if (const auto low = within(command.remoteLowBatteryLimit, kLowBatteryLimitRange);
        low && *low != settings.lowBatteryLimit())
        settings.setLowBatteryLimit(*low);
    model.setUpdatingFromDaemon(false);
    // Logs the settings as they now stand, not the command's fields, so a skipped limit shows up
    // as the old value.
    platform::Logger(QStringLiteral("FleetSync"))
        .info(QStringLiteral("applyRemoteCommand applied command: limit=%1 apple=%2 storage=%3")
                  .arg(settings.customChargeLimit())
                  .arg(settings.isAppleRecommendedModeEnabled())
                  .arg(settings.isStorageModeEnabled()));

    if (command.remoteSailingMode) {
        if (const auto mode = sailingBandModeFromRawValue(*command.remoteSailingMode);
            mode && *mode != settings.sailingBandMode())
            settings.setSailingBandMode(*mode);
    }
    if (const auto hysteresis = within(command.remoteHysteresis, kHysteresisRange);
        hysteresis && *hysteresis != settings.customHysteresis())
        settings.setCustomHysteresis(*hysteresis);
    if (command.remoteNotifyOnHeat && *command.remoteNotifyOnHeat != settings.notifyOnHeat())
        settings.setNotifyOnHeat(*command.remoteNotifyOnHeat);
    if (command.remoteStopOnSleep && *command.remoteStopOnSleep != settings.stopChargingOnSleep())
        settings.setStopChargingOnSleep(*command.remoteStopOnSleep);
    if (command.remoteSmartContext && *command.remoteSmartContext != settings.isSmartContextEnabled())
        settings.setIsSmartContextEnabled(*command.remoteSmartContext);
    // The rules are not compared with the current ones, so a repeated command imports them again.
    if (command.calendarRulesJSON && !command.calendarRulesJSON->isEmpty())
        model.calendar()->importRulesFromJSON(*command.calendarRulesJSON);
    // Read once before both requests, so a command carrying both does one of them: start when
    // idle, cancel otherwise.
    const bool calibrating = model.service()->calibrationPhase() != CalibrationPhase::idle;
    if (command.startCalibration.value_or(false) && !calibrating)
        model.commands()->startCalibration();
    if (command.cancelCalibration.value_or(false) && calibrating)
        model.commands()->cancelCalibration();
}

} // namespace remotecommand
