/*
 * Connects the service object's three charge-control seams to the free functions of the assembly,
 * tier, actuation and settings code. Most entry points fetch the ChargeControlHost of the calling
 * service and hand it on, so those functions work on the service's own fields beside state that
 * only the host keeps. The manual toggle instead sends its change back through the service object
 * as a reading update.
 */
#include "BrenmoralixDaemon/control/ServiceChargeControl.h"

#include "BrenmoralixDaemon/control/SmcActuation.h"
#include "BrenmoralixDaemon/control/TierEngine.h"

// Starts with a plain BatteryInsight because insight() dereferences the pointer unchecked;
// setInsight() must therefore not be given null.
ServiceChargeControl::ServiceChargeControl() : insight_(std::make_shared<BatteryInsight>()) {}

ServiceChargeControl::~ServiceChargeControl() = default;

void ServiceChargeControl::install(DaemonEnvironment& environment) {
    // One object fills all three seams, so they share one host; separate instances would each keep
    // their own lastCHLSWritten and pending sync.
    auto control = std::make_shared<ServiceChargeControl>();
    environment.chargeControl = control;
    environment.settingsIngestion = control;
    environment.stateAssembly = control;
}

ChargeControlHost& ServiceChargeControl::host(BrenmoralixDaemon& service) {
    // Compares addresses: the same service gets the same host on each call. Weak handles carry the
    // host's bare address, and a new host starts without the state the old one kept, so replacing
    // it is only for a different service.
    if (!host_ || &host_->service != &service)
        host_ = std::make_shared<ChargeControlHost>(service, *this);
    return *host_;
}

void ServiceChargeControl::updateInternalState(BrenmoralixDaemon& service, const ReadingUpdate& update) {
    assembly::updateInternalState(host(service), update);
}

void ServiceChargeControl::applyThresholdLogic(BrenmoralixDaemon& service) {
    tier::applyThresholdLogic(host(service));
}

void ServiceChargeControl::performHardwareActuation(BrenmoralixDaemon& service, bool shouldCharge) {
    tier::performHardwareActuation(host(service), shouldCharge);
}

void ServiceChargeControl::syncBCLMToHardware(BrenmoralixDaemon& service) {
    actuation::syncBCLMToHardware(host(service));
}

bool ServiceChargeControl::needsHardwareOverrideDisabled(BrenmoralixDaemon& service) {
    return host(service).needsHardwareOverrideDisabled();
}

void ServiceChargeControl::toggleCharging(BrenmoralixDaemon& service, BoolReply reply) {
    const bool charging = !service.batteryState.isCharging;
    service.logEvent(
        QStringLiteral("Manual charging toggle: %1").arg(charging ? QStringLiteral("true") : QStringLiteral("false")));
    ReadingUpdate update;
    // If the record says charging, the update carries false and so does the reply: the caller
    // hears the value asked for, not one read back after the update.
    update.isCharging = charging;
    service.updateInternalState(update);
    reply(charging);
}

void ServiceChargeControl::updateSettingsJSON(BrenmoralixDaemon& service, const QString& json) {
    settings::updateSettingsJSON(host(service), json);
}

// The fields are bound as references, so a write through the host changes the service at once, and
// the host must not be used once the service is gone.
ChargeControlHost::ChargeControlHost(BrenmoralixDaemon& s, ServiceChargeControl& control)
    : service(s), batteryState(s.batteryState), customChargeLimit(s.customChargeLimit),
      customHysteresis(s.customHysteresis), isTemporaryOverride(s.isTemporaryOverride),
      isStorageModeEnabled(s.isStorageModeEnabled), isAppleRecommendedMode(s.isAppleRecommendedMode),
      isSailingModeActive(s.isSailingModeActive), sailingLimit(s.sailingLimit), sailingHysteresis(s.sailingHysteresis),
      sailingState(s.sailingState), lowBatteryLimit(s.lowBatteryLimit),
      lastLowBatteryNotifiedTier(s.lastLowBatteryNotifiedTier),
      hasNotifiedLowBatteryApproaching(s.hasNotifiedLowBatteryApproaching), smartContextEnabled(s.smartContextEnabled),
      forceAdvancedControl(s.forceAdvancedControl), notifyOnLimit(s.notifyOnLimit), notifyOnHeat(s.notifyOnHeat),
      notifyOnCycle(s.notifyOnCycle), notifyOnPowerChange(s.notifyOnPowerChange),
      notifyOnLowBattery(s.notifyOnLowBattery), isDischargeActive(s.isDischargeActive),
      dischargeTarget(s.dischargeTarget), dischargeStartTime(s.dischargeStartTime),
      calibrationPhase(s.calibrationPhase), calibrationSavedLimit(s.calibrationSavedLimit),
      calibrationGuardFired(s.calibrationGuardFired),
      calibrationThermalPausedNotified(s.calibrationThermalPausedNotified),
      isPrecisionHoldActive(s.isPrecisionHoldActive), cachedNativeLimit(s.cachedNativeLimit),
      precisionHoldOvershootCount(s.precisionHoldOvershootCount),
      precisionHoldStabilizeCount(s.precisionHoldStabilizeCount), precisionHoldCooldownEnd(s.precisionHoldCooldownEnd),
      lastNativeLimitWriteTime(s.lastNativeLimitWriteTime), activeTier(s.activeTier),
      isApplyingThreshold(s.isApplyingThreshold), isAdaptiveModeEnabled(s.isAdaptiveModeEnabled),
      magsafeLEDEnabled(s.magsafeLEDEnabled), stopChargingOnSleep(s.stopChargingOnSleep),
      calibrationAutomationSettings(s.calibrationAutomationSettings),
      travelAutomationSettings(s.travelAutomationSettings),
      // The first evaluation comes with the first update more than 300 s after the start.
      lastCalibNeedEvalTime(s.scheduler().monotonicNow()), control_(control) {}

bool ChargeControlHost::forceSmartSystemMode() const {
    // Read from the preferences on each call; an absent key counts as false.
    return service.preferences().boolValue(BrenmoralixDaemon::kForceSmartSystemModeKey).value_or(false);
}

bool ChargeControlHost::supportsSmartSystemMode() const {
    return service.systemInfo().isAppleSilicon() && service.systemInfo().operatingSystemVersion().isAtLeast(26, 4);
}

void ChargeControlHost::saveAutomationSettings(const CalibrationAutomationSettings& settings) {
    // Writes through to the service's optional, filling it if it was empty. The state record holds
    // copies of four of the values, so both have to be set together.
    calibrationAutomationSettings = settings;
    batteryState.calibrationAutoTriggerEnabled = settings.isAutoTriggerEnabled;
    batteryState.calibrationAutoWindowMode = rawValue(settings.windowMode);
    batteryState.calibrationAutoStartHour = settings.customStartHour;
    batteryState.calibrationAutoEndHour = settings.customEndHour;
}
