#pragma once

#include "BrenmoralixDaemon/control/TierEngine.h"
#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/TravelChargePlan.h"
#include "platform/clock/ManualScheduler.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// A service stand-in for the tier engine: every field the engine reads, and a record of what it
// asked for (actuations, log lines, notices, rebuilds). Time comes from the manual clock.
struct RecordingChargeService {
    struct OverrideInfo {
        QString reason;
        bool isActive = false;
    };

    struct Notices {
        QStringList sent;
        bool lowBatteryAlertsEnabled = true;
        void setLowBatteryAlertsEnabled(bool on) { lowBatteryAlertsEnabled = on; }
        void sendThermalNotice() { sent << QStringLiteral("thermal"); }
        void sendCalibrationThermalPauseNotice(const QString& state) {
            sent << QStringLiteral("calibThermal:") + state;
        }
        void sendCalibrationOverrideAlert(int limit, const QString& reason) {
            sent << QStringLiteral("override:%1:%2").arg(limit).arg(reason);
        }
        void sendDischargeCompleteNotice(int target) { sent << QStringLiteral("dischargeComplete:%1").arg(target); }
        void sendOverrideCompleteNotice() { sent << QStringLiteral("overrideComplete"); }
        void sendChargingPausedNotice() { sent << QStringLiteral("paused"); }
        void sendChargingResumedNotice() { sent << QStringLiteral("resumed"); }
        void sendApproachingLowBatteryNotice(int pct, int limit) {
            sent << QStringLiteral("approaching:%1:%2").arg(pct).arg(limit);
        }
        void sendLowBatteryNotice(int limit, int pct) { sent << QStringLiteral("low:%1:%2").arg(limit).arg(pct); }
    };

    RecordingChargeService() {
        batteryState.percentage = 50;
        batteryState.powerSource = QStringLiteral("AC");
        batteryState.thermalState = QStringLiteral("Nominal");
    }

    // --- fields the engine reads and writes ---
    KXBatteryState batteryState;
    double customChargeLimit = 80;
    double customHysteresis = 2;
    bool isTemporaryOverride = false;
    bool isStorageModeEnabled = false;
    bool isAppleRecommendedMode = true;
    bool isSailingModeActive = false;
    double sailingLimit = 80;
    double sailingHysteresis = 5;
    SailingState sailingState = SailingState::idle;
    double lowBatteryLimit = 20;
    std::optional<std::int64_t> lastLowBatteryNotifiedTier;
    bool hasNotifiedLowBatteryApproaching = false;
    bool smartContextEnabled = false;
    bool forceAdvancedControl = true;
    bool notifyOnLimit = true;
    bool notifyOnHeat = true;
    bool isDischargeActive = false;
    double dischargeTarget = 80;
    std::optional<platform::WallTime> dischargeStartTime;
    CalibrationPhase calibrationPhase = CalibrationPhase::idle;
    double calibrationSavedLimit = 80;
    bool calibrationGuardFired = false;
    bool calibrationThermalPausedNotified = false;
    bool isPrecisionHoldActive = false;
    std::optional<std::uint8_t> cachedNativeLimit;
    int precisionHoldOvershootCount = 0;
    int precisionHoldStabilizeCount = 0;
    std::optional<platform::MonotonicTime> precisionHoldCooldownEnd;
    QString activeTier;
    bool isApplyingThreshold = false;

    // --- what the stand-in answers ---
    platform::ManualScheduler clock;
    bool smartSystemPreference = false;
    bool nativeLimitSupported = false;
    std::optional<int> nativeLimit;
    OverrideInfo overrideInfo;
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

    void logEvent(const QString& line) { log << line; }
    bool forceSmartSystemMode() const { return smartSystemPreference; }
    bool supportsSmartSystemMode() const { return nativeLimitSupported; }
    platform::MonotonicTime monotonicNow() const { return clock.monotonicNow(); }
    platform::WallTime wallNow() const { return clock.wallNow(); }
    void rebuildState() {
        ++rebuilds;
        tier::applyThresholdLogic(*this); // a nested pass, as the real rebuild runs one
    }
    void smcActuationAttempt(bool shouldCharge, int attempt, double delay) {
        (void)attempt;
        (void)delay;
        actuations.push_back(shouldCharge);
    }
    void reCheckHardwareOverrides() {}
    void releaseDischargeAssertion() { ++dischargeAssertionReleases; }
    void runCalibrationStep() { ++calibrationSteps; }
    OverrideInfo readOverrideInfo() const { return overrideInfo; }
    std::optional<int> readBattlimit() const { return nativeLimit; }
    void activatePrecisionHold() {
        ++holdActivations;
        isPrecisionHoldActive = true;
    }
    void deactivatePrecisionHold() {
        ++holdDeactivations;
        isPrecisionHoldActive = false;
    }
    std::optional<TravelChargePlan> activeChargePlan() const { return travelPlan; }
    void markCharging(const TravelChargePlan& plan) { plansMarkedCharging.push_back(plan.eventTitle); }
    std::optional<double> calendarOverrideLimit() const { return calendarOverride; }
    Notices& notices() { return noticeLog; }

    // A reading as the battery reader would bring it.
    void reading(double percentage, bool charging, const QString& source = QStringLiteral("AC")) {
        batteryState.percentage = percentage;
        batteryState.isCharging = charging;
        batteryState.powerSource = source;
    }
    void clearRecord() {
        actuations.clear();
        log.clear();
        noticeLog.sent.clear();
    }
};
