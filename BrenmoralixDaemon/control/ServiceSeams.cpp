/*
 * Supplies the idle bodies of the state assembly and of the charging and calibration commands. A
 * reading is merged into the service's battery record, the charge decision runs on the result, and
 * clients are then notified. The commands leave the service untouched and call their reply before
 * returning, so a caller gets its answer within the same call.
 */
#include "BrenmoralixDaemon/control/ServiceSeams.h"

#include "BrenmoralixDaemon/control/BrenmoralixDaemon.h"

namespace {

const QString kNotAvailable = QStringLiteral("Not available in this version of the service");

} // namespace

// Absent fields fall back to the previous record: with 80 percent stored, an update carrying only
// acWatts = 60 leaves 80 and changes the watts. A reading can therefore be reset only by sending
// an explicit value, not by leaving it out.
void StateAssembly::updateInternalState(BrenmoralixDaemon& service, const ReadingUpdate& update) {
    KXBatteryState next = service.batteryState;
    next.percentage = update.percentage.value_or(next.percentage);
    next.isCharging = update.isCharging.value_or(next.isCharging);
    next.powerSource = update.powerSource.value_or(next.powerSource);
    next.timeToFull = update.timeToFull.value_or(next.timeToFull);
    next.timeToEmpty = update.timeToEmpty.value_or(next.timeToEmpty);
    next.acWatts = update.acWatts.value_or(next.acWatts);
    next.batteryWatts = update.batteryWatts.value_or(next.batteryWatts);
    next.thermalState = update.thermalState.value_or(next.thermalState);
    // From here on the service's own fields are the source and overwrite the record's copies, so a
    // mode changed since the last reading shows up even when the update is empty.
    next.customChargeLimit = service.customChargeLimit;
    next.customHysteresis = service.customHysteresis;
    next.isStorageModeEnabled = service.isStorageModeEnabled;
    next.isDischargeActive = service.isDischargeActive;
    next.dischargeTarget = service.dischargeTarget;
    next.isSailingModeActive = service.isSailingModeActive;
    next.sailingLimit = service.sailingLimit;
    next.sailingHysteresis = service.sailingHysteresis;
    next.calibrationPhase = rawValue(service.calibrationPhase);
    // Stored before the decision, so that threshold logic reading the record sees this update and
    // not the one before; clients are notified last, once the decision has run.
    service.batteryState = next;
    service.chargeControl().applyThresholdLogic(service);
    service.notifyClients();
}

void ChargeControl::toggleCharging(BrenmoralixDaemon& service, BoolReply reply) {
    (void)service;
    // This reply carries no text, so false is the whole refusal.
    reply(false);
}

void ChargeControl::startDischargeMode(BrenmoralixDaemon& service, double targetPercentage, ResultReply reply) {
    (void)service;
    (void)targetPercentage;
    // The target is not range-checked, since every value gets the same refusal.
    reply(false, kNotAvailable);
}

void ChargeControl::cancelDischargeMode(BrenmoralixDaemon& service, ResultReply reply) {
    (void)service;
    reply(false, kNotAvailable);
}

void ChargeControl::startSailingMode(BrenmoralixDaemon& service, double limit, double hysteresis, ResultReply reply) {
    (void)service;
    (void)limit;
    (void)hysteresis;
    reply(false, kNotAvailable);
}

void ChargeControl::cancelSailingMode(BrenmoralixDaemon& service, ResultReply reply) {
    (void)service;
    reply(false, kNotAvailable);
}

void ChargeControl::checkOptimizedBatteryCharging(BrenmoralixDaemon& service, ResultReply reply) {
    (void)service;
    // Here false means the question could not be answered, not that the feature is off; the text
    // tells the two apart.
    reply(false, kNotAvailable);
}

void ChargeControl::disableOptimizedBatteryCharging(BrenmoralixDaemon& service, ResultReply reply) {
    (void)service;
    reply(false, kNotAvailable);
}

void CalibrationControl::startCalibration(BrenmoralixDaemon& service, ResultReply reply) {
    (void)service;
    reply(false, kNotAvailable);
}

void CalibrationControl::cancelCalibration(BrenmoralixDaemon& service, ResultReply reply) {
    (void)service;
    reply(false, kNotAvailable);
}

void CalibrationControl::blockCalibrationOverride(BrenmoralixDaemon& service, BoolReply reply) {
    (void)service;
    reply(false);
}
