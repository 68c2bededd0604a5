// The texts, ids and extra gates of every notice the system raises. Each sender builds its notice
// and hands it to the common delivery path, which applies the 900 s cooldown per id.
#include "core/services/NotificationManager.h"
#include "platform/text/TextForms.h"

using namespace platform;

namespace {

constexpr Duration kExcessiveDrainInterval = std::chrono::seconds(1800);
constexpr Duration kOncePerDay = std::chrono::seconds(86400);

QString number(int value) {
    return QString::number(value);
}

} // namespace

void NotificationManager::sendChargingPausedNotice() {
    sendNotification(QStringLiteral("charging_paused"), QStringLiteral("Charging Paused"),
                     QStringLiteral("Battery protected at your target. Running on AC."), NoticePriority::passive,
                     categoryChargingEvent);
}

void NotificationManager::sendChargingResumedNotice() {
    sendNotification(QStringLiteral("charging_resumed"), QStringLiteral("Charging Resumed"),
                     QStringLiteral("Battery dropped below threshold. Re-engaging charging."), NoticePriority::passive,
                     categoryChargingEvent);
}

void NotificationManager::sendCalibrationOpportunityNotice() {
    sendNotification(
        QStringLiteral("calibration_opportunity"), QStringLiteral("Good Time to Calibrate"),
        QStringLiteral("Unplug your charger before bed, let it drain to 10% overnight, then plug back in."),
        NoticePriority::passive, categoryCalibration);
}

void NotificationManager::sendLowBatteryNotice(int /*limit*/, int percentage) {
    if (!lowBatteryAlertsEnabled())
        return;
    // One id per 5-point band, so a further fall is announced even within the cooldown.
    const int band = percentage / 5 * 5;
    sendNotification(QStringLiteral("low_battery_") + number(band), QStringLiteral("Low Battery"),
                     QStringLiteral("Battery at ") + number(percentage) +
                         QStringLiteral("%. Please connect to power to preserve lifespan."),
                     NoticePriority::timeSensitive, categoryBatteryAlert);
}

void NotificationManager::sendApproachingLowBatteryNotice(int percentage, int limit) {
    if (!lowBatteryAlertsEnabled())
        return;
    sendNotification(QStringLiteral("low_battery_approaching"), QStringLiteral("Battery Approaching Threshold"),
                     QStringLiteral("Battery at ") + number(percentage) + QStringLiteral("%. Low battery threshold (") +
                         number(limit) + QStringLiteral("%) approaching soon."),
                     NoticePriority::passive, categoryBatteryAlert);
}

void NotificationManager::sendThermalNotice() {
    sendNotification(QStringLiteral("thermal_pause"), QStringLiteral("Thermal Protection"),
                     QStringLiteral("Charging paused until battery cools down."), NoticePriority::timeSensitive,
                     categoryThermal);
}

void NotificationManager::sendAdaptiveHeatProtectionNotice() {
    sendNotification(QStringLiteral("adaptive_heat"), QStringLiteral("Heat Protection Active"),
                     QStringLiteral("Adaptive Mode reduced your charge limit to 60% due to high temperatures."),
                     NoticePriority::timeSensitive, categoryThermal);
}

void NotificationManager::sendOverrideCompleteNotice() {
    sendNotification(QStringLiteral("override_done"), QStringLiteral("Full Charge Reached"),
                     QStringLiteral("Charged to 100%. Resuming health mode."), NoticePriority::passive,
                     categoryChargingEvent);
}

void NotificationManager::sendPowerSourceNotice(const QString& to) {
    sendNotification(QStringLiteral("power_change"), QStringLiteral("Power Source Changed"),
                     QStringLiteral("Your Mac is now running on ") + to + QStringLiteral("."), NoticePriority::passive,
                     categoryChargingEvent);
}

void NotificationManager::sendDischargeCompleteNotice(int targetPercentage) {
    sendNotification(QStringLiteral("discharge_done"), QStringLiteral("Discharge Complete"),
                     QStringLiteral("Battery reached ") + number(targetPercentage) +
                         QStringLiteral("%. Resuming normal charging mode."),
                     NoticePriority::passive, categoryChargingEvent);
}

void NotificationManager::sendDischargeUnsupportedNotice() {
    sendNotification(QStringLiteral("discharge_unsupported"), QStringLiteral("Discharge Not Supported"),
                     QStringLiteral("This Mac can't run on battery while plugged in, so discharge was cancelled."),
                     NoticePriority::timeSensitive, categoryBatteryAlert);
}

void NotificationManager::sendCalibrationOverrideAlert(int limit, const QString& reason) {
    sendNotification(QStringLiteral("calibration_override"),
                     QStringLiteral("Battery Charging Beyond ") + number(limit) + QStringLiteral("%"),
                     reason + QStringLiteral(". Brenmoralix will resume control once macOS finishes."),
                     NoticePriority::timeSensitive, categoryBatteryAlert);
}

void NotificationManager::sendCalibrationPhaseNotice(CalibrationPhase phase) {
    struct PhaseNotice {
        const char* id;
        NoticePriority priority;
        const char* title;
        const char* body;
    };
    std::optional<PhaseNotice> notice;
    switch (phase) {
    case CalibrationPhase::idle:
        return;
    case CalibrationPhase::chargingToFullFirst:
        notice = {"cal_charge_first", NoticePriority::passive, "Calibration: Charging to 100%",
                  "Phase 1: Topping up to 100% for a fresh baseline. Keep your Mac plugged in."};
        break;
    case CalibrationPhase::dischargingToLow:
        notice = {"cal_discharge", NoticePriority::timeSensitive, "Calibration: Unplug to Discharge",
                  "Phase 2: Unplug your charger to let the battery discharge to 10%. Brenmoralix will notify you "
                  "when to reconnect."};
        break;
    case CalibrationPhase::chargingToFullSecond:
        notice = {"cal_charge_second", NoticePriority::passive, "Calibration: Recharging",
                  "Phase 3: Charging uninterrupted to 100% for BMS calibration."};
        break;
    case CalibrationPhase::restingAtFull:
        notice = {"cal_resting", NoticePriority::passive, "Calibration: Settling at 100%",
                  "Phase 4: Holding at full charge for 60 minutes to stabilize BMS readings."};
        break;
    case CalibrationPhase::completed:
        notice = {"cal_complete", NoticePriority::passive, "Calibration Complete",
                  "BMS recalibrated. Battery health readings are now accurate."};
        break;
    }
    if (!notice)
        return;
    sendNotification(QString::fromUtf8(notice->id), QString::fromUtf8(notice->title), QString::fromUtf8(notice->body),
                     notice->priority, categoryCalibration);
}

void NotificationManager::sendCalibrationPlugInNotice() {
    sendNotification(QStringLiteral("cal_plug_in"), QStringLiteral("Calibration: Plug In Now"),
                     QStringLiteral("Battery is near 10%. Plug in your charger to start the charge phase."),
                     NoticePriority::timeSensitive, categoryCalibration);
}

void NotificationManager::sendCalibrationDrainCompleteNotice() {
    sendNotification(QStringLiteral("cal_drain_done"), QStringLiteral("Calibration: Plug In Now"),
                     QStringLiteral("Battery has reached 10%. Plug in your charger to start the charge phase."),
                     NoticePriority::timeSensitive, categoryCalibration);
}

void NotificationManager::sendCalibrationCompleteNotice() {
    sendNotification(
        QStringLiteral("cal_done"), QStringLiteral("Calibration Complete"),
        QStringLiteral("BMS recalibrated. Battery health readings are now accurate. Charge limit restored."),
        NoticePriority::timeSensitive, categoryCalibration);
}

void NotificationManager::sendCalibrationChargerReconnectedNotice() {
    sendNotification(QStringLiteral("cal_charger_reconnected"),
                     QStringLiteral("Calibration Interrupted — Charger Reconnected"),
                     QStringLiteral("Your charger was reconnected before the battery reached 10%. Unplug to continue "
                                    "calibration or cancel it."),
                     NoticePriority::timeSensitive, categoryCalibration);
}

void NotificationManager::sendCalibrationPowerLossNotice() {
    sendNotification(
        QStringLiteral("cal_power_loss"), QStringLiteral("Calibration Paused — Power Lost"),
        QStringLiteral("AC power was disconnected during charging phase. Reconnect to resume calibration."),
        NoticePriority::timeSensitive, categoryCalibration);
}

void NotificationManager::sendCalibrationChargeStalledNotice() {
    sendNotification(QStringLiteral("cal_charge_stalled"), QStringLiteral("Calibration Stopped — Couldn't Reach 100%"),
                     QStringLiteral("Set your macOS charge limit to 100% (System Settings → Battery) and turn off "
                                    "Optimized Battery Charging, then retry."),
                     NoticePriority::timeSensitive, categoryCalibration);
}

void NotificationManager::sendCalibrationUnplugToDischargeNotice() {
    sendNotification(QStringLiteral("cal_unplug_discharge"), QStringLiteral("Calibration — Unplug to Continue"),
                     QStringLiteral("macOS is keeping the battery charged, so it can't drain while plugged in. Unplug "
                                    "your charger to continue — charging resumes automatically at 10%."),
                     NoticePriority::timeSensitive, categoryCalibration);
}

void NotificationManager::sendCalibrationThermalPauseNotice(const QString& thermalState) {
    sendNotification(QStringLiteral("cal_thermal_pause"), QStringLiteral("Calibration Paused — High Temperature"),
                     QStringLiteral("Mac is running hot (") + thermalState +
                         QStringLiteral("). Calibration will resume when temperature drops."),
                     NoticePriority::timeSensitive, categoryCalibration);
}

void NotificationManager::sendCalibrationRecommendedNotice(bool urgent, const QString& topReason) {
    Preferences& stored = preferences();
    const WallTime now = scheduler_.wallNow();
    if (const auto last = stored.dateValue(calibRecommendLastSentKey); last && now - *last < kOncePerDay)
        return;
    // Counted as sent even when the cooldown drops it below: the gate is once a day, not once per delivery.
    stored.setDate(calibRecommendLastSentKey, now);
    sendNotification(QStringLiteral("cal_recommended"),
                     urgent ? QStringLiteral("Calibration Recommended (Urgent)")
                            : QStringLiteral("Calibration Recommended"),
                     topReason, urgent ? NoticePriority::timeSensitive : NoticePriority::passive, categoryCalibration);
}

void NotificationManager::sendSailingModePausedNotice(int limit) {
    sendNotification(QStringLiteral("sailing_paused"), QStringLiteral("Charging Paused"),
                     QStringLiteral("Battery reached ") + number(limit) +
                         QStringLiteral("%. Will resume when it drops below the recharge buffer."),
                     NoticePriority::passive, categoryChargingEvent);
}

void NotificationManager::sendSailingModeResumedNotice(int resumeThreshold) {
    sendNotification(QStringLiteral("sailing_resumed"), QStringLiteral("Charging Resumed"),
                     QStringLiteral("Battery dropped below ") + number(resumeThreshold) +
                         QStringLiteral("%. Resuming charging to limit."),
                     NoticePriority::passive, categoryChargingEvent);
}

void NotificationManager::sendSmartContextTravelNotice(const std::optional<QString>& eventTitle) {
    sendNotification(QStringLiteral("smart_context_travel"), QStringLiteral("Charging to 100% for Travel"),
                     QStringLiteral("Brenmoralix detected \"") + eventTitle.value_or(QStringLiteral("a travel event")) +
                         QStringLiteral("\" in your calendar and is allowing a full charge."),
                     NoticePriority::timeSensitive, categoryBatteryAlert);
}

void NotificationManager::sendSleepChargingPausedNotice() {
    sendNotification(QStringLiteral("sleep_charge_paused"), QStringLiteral("Charging Paused During Sleep"),
                     QStringLiteral("Charging was paused while your Mac slept. It will resume on wake."),
                     NoticePriority::passive, categoryChargingEvent);
}

void NotificationManager::sendSleepChargingResumedNotice() {
    sendNotification(QStringLiteral("sleep_charge_resumed"), QStringLiteral("Charging Resumed"),
                     QStringLiteral("Your Mac woke up — charging limit restored."), NoticePriority::passive,
                     categoryChargingEvent);
}

void NotificationManager::sendExcessiveDrainNotice(double watts, double baseline, const QString& topProcess) {
    const QString id = QStringLiteral("excessive_drain");
    if (!mayDeliverGatedNotice() || sentWithin(id, kExcessiveDrainInterval))
        return;
    sendNotification(id, QStringLiteral("High Power Drain: ") + fixedDecimal(watts, 1) + QStringLiteral("W"),
                     topProcess + QStringLiteral(" is consuming significant power. Typical idle drain is ~") +
                         fixedDecimal(baseline, 1) + QStringLiteral("W."),
                     NoticePriority::timeSensitive, categoryPowerDrain);
}

void NotificationManager::sendDisplayOnNotice(int hours) {
    const QString id = QStringLiteral("display_on_extended");
    if (!mayDeliverGatedNotice() || sentWithin(id, kOncePerDay))
        return;
    sendNotification(id, QStringLiteral("Display On for ") + number(hours) + QStringLiteral(" Hours"),
                     QStringLiteral("Your display has been continuously on for ") + number(hours) +
                         QStringLiteral(" hours. Dimming or briefly closing the lid can halve power draw."),
                     NoticePriority::passive, categoryPowerDrain);
}

void NotificationManager::sendSleepPreventionNotice(int count, const QString& topProcess) {
    const QString id = QStringLiteral("sleep_prevention_active");
    if (!mayDeliverGatedNotice() || sentWithin(id, kOncePerDay))
        return;
    const QString body = count < 2
                             ? topProcess + QStringLiteral(" is preventing your Mac from sleeping, draining battery.")
                             : number(count) + QStringLiteral(" apps including ") + topProcess +
                                   QStringLiteral(" are preventing your Mac from sleeping, draining battery.");
    sendNotification(id, QStringLiteral("Sleep Prevented on Battery"), body, NoticePriority::passive,
                     categoryPowerDrain);
}
