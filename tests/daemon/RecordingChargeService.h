/*
 * Lets tests run the tier engine without the real service. A test sets the fields, a pass reads
 * them through tierSnapshot(), and adopt() writes the pass's outcome back into the same fields, so
 * the next pass starts from what the last one left. Actions the engine requests become list
 * entries or counters, and a few also change the state. Time moves only when a test advances the
 * manual clock.
 */
#pragma once

#include "BrenmoralixDaemon/control/TierEngine.h"
#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/TravelChargePlan.h"
#include "platform/clock/ManualScheduler.h"
#include "tests/daemon/NoticeHandlers.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// A stand-in for the component that runs the tier pass: the state the pass reads, held as the
// service's owners hold it, and a record of what the pass asked for (actuations, log lines,
// notices, rebuilds). Time comes from the manual clock. The short names are the tests' handles on
// the owners' fields.
struct RecordingChargeService {
    // Flattens each notice into one string, in the order sent, so a test can compare whole lists.
    // The order of the values differs by kind: at 22 % with a limit of 20, the approaching notice
    // reads "approaching:22:20" and the low one "low:20:22".
    struct Notices : ServiceNotices {
        QStringList sent;
        bool lowBatteryAlertsEnabled = true;
        void setLowBatteryAlertsEnabled(bool on) override { lowBatteryAlertsEnabled = on; }
        void send(const Notice& raised) override {
            onNotice(
                raised, [&](const notice::Thermal&) { sent << QStringLiteral("thermal"); },
                [&](const notice::CalibrationThermalPause& n) {
                    sent << QStringLiteral("calibThermal:") + n.thermalState;
                },
                [&](const notice::CalibrationOverrideAlert& n) {
                    sent << QStringLiteral("override:%1:%2").arg(n.limit).arg(n.reason);
                },
                [&](const notice::DischargeComplete& n) {
                    sent << QStringLiteral("dischargeComplete:%1").arg(n.targetPercentage);
                },
                [&](const notice::OverrideComplete&) { sent << QStringLiteral("overrideComplete"); },
                [&](const notice::ChargingPaused&) { sent << QStringLiteral("paused"); },
                [&](const notice::ChargingResumed&) { sent << QStringLiteral("resumed"); },
                [&](const notice::ApproachingLowBattery& n) {
                    sent << QStringLiteral("approaching:%1:%2").arg(n.percentage).arg(n.limit);
                },
                [&](const notice::LowBattery& n) {
                    sent << QStringLiteral("low:%1:%2").arg(n.limit).arg(n.percentage);
                });
        }
    };

    // A plain starting point, half charged on mains and at normal temperature, so that a test sets
    // only what matters to it.
    RecordingChargeService() {
        batteryState.percentage = 50;
        batteryState.powerSource = QStringLiteral("AC");
        batteryState.thermalState = QStringLiteral("Nominal");
    }
    // The reference members below are bound to this object's own fields. A copied object's
    // references would still point into the original, so copying is ruled out.
    RecordingChargeService(const RecordingChargeService&) = delete;
    RecordingChargeService& operator=(const RecordingChargeService&) = delete;

    // --- the state the pass reads, as its owners hold it ---
    KXBatteryState batteryState;
    ChargeSettings settings;
    DischargeSailingState modes;
    CalibrationStatus calibration;
    PrecisionHoldState hold;
    tier::Memory memory;
    bool isApplyingThreshold = false;

    // From here to activeTier each name is a reference into one of the structs above, so a write
    // through either is seen by both. Members are initialised in order of declaration, so these
    // must stay below the structs they refer to.
    double& customChargeLimit = settings.customChargeLimit;
    double& customHysteresis = settings.customHysteresis;
    bool& isTemporaryOverride = settings.isTemporaryOverride;
    bool& isStorageModeEnabled = settings.isStorageModeEnabled;
    bool& isAppleRecommendedMode = settings.isAppleRecommendedMode;
    double& lowBatteryLimit = settings.lowBatteryLimit;
    bool& smartContextEnabled = settings.isSmartContextEnabled;
    bool& forceAdvancedControl = settings.forceAdvancedControl;
    bool& notifyOnLimit = settings.notifyOnLimit;
    bool& notifyOnHeat = settings.notifyOnHeat;
    bool& isSailingModeActive = modes.isSailingModeActive;
    double& sailingLimit = modes.sailingLimit;
    double& sailingHysteresis = modes.sailingHysteresis;
    SailingState& sailingState = modes.sailingState;
    bool& isDischargeActive = modes.isDischargeActive;
    double& dischargeTarget = modes.dischargeTarget;
    std::optional<platform::WallTime>& dischargeStartTime = modes.dischargeStartTime;
    CalibrationPhase& calibrationPhase = calibration.phase;
    double& calibrationSavedLimit = calibration.savedLimit;
    bool& calibrationGuardFired = calibration.guardFired;
    bool& calibrationThermalPausedNotified = calibration.thermalPausedNotified;
    bool& isPrecisionHoldActive = hold.isActive;
    std::optional<std::uint8_t>& cachedNativeLimit = hold.cachedNativeLimit;
    int& precisionHoldOvershootCount = hold.overshootCount;
    int& precisionHoldStabilizeCount = hold.stabilizeCount;
    std::optional<platform::MonotonicTime>& precisionHoldCooldownEnd = hold.cooldownEnd;
    std::optional<std::int64_t>& lastLowBatteryNotifiedTier = memory.lastLowBatteryNotifiedTier;
    bool& hasNotifiedLowBatteryApproaching = memory.hasNotifiedLowBatteryApproaching;
    QString& activeTier = memory.activeTier;

    // --- what the stand-in answers ---
    // macOS's own limit and its override, as pmset would give them.
    struct Provider : NativeChargeLimitProvider {
        std::optional<int> limit;
        OverrideInfo overrideInfo;
        OverrideInfo readOverrideInfo() override { return overrideInfo; }
        std::optional<int> readBattlimit() override { return limit; }
    };
    platform::ManualScheduler clock;
    // Feeds both forceSmartSystemMode() and chargeModes(), so the snapshot and the reported modes
    // follow the same preference.
    bool smartSystemPreference = false;
    bool nativeLimitSupported = false;
    Provider provider;
    // Bound to the provider's own field, so setting it changes what readBattlimit() returns next.
    // Empty means that no native limit is reported.
    std::optional<int>& nativeLimit = provider.limit;
    NativeChargeLimitProvider::OverrideInfo& overrideInfo = provider.overrideInfo;
    // This plan and the calendar limit below reach a pass only while smart context is on;
    // otherwise tierSnapshot() passes none, whatever a test has set here.
    std::optional<TravelChargePlan> travelPlan;
    std::optional<double> calendarOverride;

    // --- what the engine asked for ---
    std::vector<bool> actuations;
    QStringList log;
    Notices noticeLog;
    int rebuilds = 0;
    int calibrationSteps = 0;
    int dischargeAssertionReleases = 0;
    int holdActivations = 0;
    int holdDeactivations = 0;
    std::vector<QString> plansMarkedCharging;

    // --- tier::Host ---
    tier::Snapshot tierSnapshot() {
        const bool smartContext = settings.isSmartContextEnabled;
        return tier::Snapshot{.record = batteryState,
                              .settings = settings,
                              .modes = modes,
                              .calibration = calibration,
                              .hold = hold,
                              .memory = memory,
                              .provider = provider,
                              .monotonicNow = clock.monotonicNow(),
                              .wallNow = clock.wallNow(),
                              .forceSmartSystemMode = forceSmartSystemMode(),
                              .supportsSmartSystemMode = nativeLimitSupported,
                              .activeChargePlan = smartContext ? travelPlan : std::nullopt,
                              .calendarOverrideLimit = smartContext ? calendarOverride : std::nullopt};
    }
    // Returned by reference, so the caller can set the flag as well as read it.
    bool& passRunning() { return isApplyingThreshold; }
    void adopt(const tier::Decision& decision) {
        const tier::Outcome& out = decision.state;
        // The outcome is taken over in two ways. Optional texts such as this one are written only
        // when present, so an outcome without a tier leaves the earlier name standing. The plain
        // assignments overwrite every time, so the outcome must carry the old value forward where
        // nothing changed.
        if (out.activeTier)
            memory.activeTier = *out.activeTier;
        memory.lastLowBatteryNotifiedTier = out.lastLowBatteryNotifiedTier;
        memory.hasNotifiedLowBatteryApproaching = out.hasNotifiedLowBatteryApproaching;
        if (out.chargeOverrideReason)
            batteryState.chargeOverrideReason = *out.chargeOverrideReason;
        // Works in one direction: a pass can end the override but cannot start one.
        if (out.temporaryOverrideEnded)
            settings.isTemporaryOverride = false;
        // The flag and the start time are cleared together, so no start time outlives its
        // discharge. The target keeps its value.
        if (out.dischargeTargetReached) {
            modes.isDischargeActive = false;
            modes.dischargeStartTime.reset();
        }
        modes.sailingState = out.sailingState;
        calibration.guardFired = out.guardFired;
        calibration.thermalPausedNotified = out.thermalPausedNotified;
        // The hold's active flag is not taken from the outcome; it changes in
        // activatePrecisionHold() and deactivatePrecisionHold().
        hold.cachedNativeLimit = out.cachedNativeLimit;
        hold.overshootCount = out.overshootCount;
        hold.stabilizeCount = out.stabilizeCount;
    }
    const KXBatteryState& record() const { return batteryState; }
    void logEvent(const QString& line) { log << line; }
    // Reports success each time and leaves batteryState.isCharging alone. A test that wants the
    // battery to follow the command says so with reading().
    bool smcActuationAttempt(bool shouldCharge) {
        actuations.push_back(shouldCharge);
        return true;
    }
    void reCheckHardwareOverrides() {}
    Notices& notices() { return noticeLog; }
    void rebuildState() {
        // Counted before the nested pass, which works on the same fields and adds its actuations,
        // log lines and notices to the same lists as the outer one.
        ++rebuilds;
        tier::applyThresholdLogic(*this); // a nested pass, as the real rebuild runs one
    }
    void runCalibrationStep() { ++calibrationSteps; }
    void releaseDischargeAssertion() { ++dischargeAssertionReleases; }
    void activatePrecisionHold() {
        // The count rises even if the hold is already active, so a repeated request shows up
        // although the flag stays the same.
        ++holdActivations;
        isPrecisionHoldActive = true;
    }
    void deactivatePrecisionHold() {
        ++holdDeactivations;
        isPrecisionHoldActive = false;
    }
    void markCharging(const TravelChargePlan& plan) { plansMarkedCharging.push_back(plan.eventTitle); }

    bool forceSmartSystemMode() const { return smartSystemPreference; }
    bool supportsSmartSystemMode() const { return nativeLimitSupported; }
    ChargeModes chargeModes() const {
        // Worked out from the current fields at each call, so a change made by a test or by
        // adopt() shows at once.
        return tier::chargeModes(settings, modes, calibration, hold, smartSystemPreference);
    }

    // A reading as the battery reader would bring it.
    void reading(double percentage, bool charging, const QString& source = QStringLiteral("AC")) {
        // Only these three fields change. The source falls back to AC when left out, so a reading
        // on battery power has to name its source each time.
        batteryState.percentage = percentage;
        batteryState.isCharging = charging;
        batteryState.powerSource = source;
    }
    void clearRecord() {
        // Empties the three lists only. The counters and plansMarkedCharging run on, so a test
        // that checks them after this call has to allow for what came before.
        actuations.clear();
        log.clear();
        noticeLog.sent.clear();
    }
};

// Checks the engine's requirements at compile time, so a member that no longer fits them is
// reported here rather than inside the engine's templates.
static_assert(tier::Host<RecordingChargeService>);
