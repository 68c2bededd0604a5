#pragma once

#include "BrenmoralixDaemon/control/ChargePolicy.h"
#include "BrenmoralixDaemon/control/TierEngine.h"
#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/CalibrationPhase.h"
#include "platform/clock/Scheduler.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

// What the state assembly asks of the battery's deeper readings and the forecasting engines. The
// base class is the idle form: no hardware reading, no calibration need, no forecast, so the
// record is built from the readings and the service's modes alone.
struct BatteryIntelligenceReport {
    std::optional<platform::WallTime> healthForecast80pctDate;
    double healthForecastConfidence = 0;
    double cyclesPerWeek = 0;
    double thermalStressScore = 0;
    std::optional<platform::WallTime> suggestedCalibrationWindow;
    bool opportunityNotificationReady = false;
};

class BatteryInsight {
public:
    struct HardwareReading {
        qint64 cycleCount = 0;
        double health = 0;      // percent of the design capacity
        double temperature = 0; // °C
    };
    struct Forecast {
        std::optional<platform::WallTime> projected80pctDate;
        double confidence = 0;
    };

    virtual ~BatteryInsight() = default;

    virtual std::optional<HardwareReading> readBatteryHardware() { return std::nullopt; }
    // Calibration need: follows the charge, and scores the need into the service's fields.
    virtual void trackSoCHistory() {}
    virtual void evaluateCalibrationNeed() {}
    virtual qint64 estimateCalibrationMinutesRemaining() { return 0; }
    virtual void persistCalibrationState() {}
    // Intelligence.
    virtual void recordCycleCount(qint64 count) { (void)count; }
    virtual Forecast forecastHealth(const std::vector<KXHistorySnapshot>& history) {
        (void)history;
        return {};
    }
    virtual double cyclesPerWeek() { return 0; }
    virtual double decayedThermalStress() { return 0; }
    virtual std::optional<platform::WallTime> opportunityWindow(const KXBatteryState& state, bool recommended) {
        (void)state;
        (void)recommended;
        return std::nullopt;
    }
    virtual bool opportunityThrottleClear() { return false; }
    // Extra need points with their reasons, for heavy use and thermal stress.
    virtual std::pair<double, QStringList> extraScore(double cyclesPerWeek, double thermalStress) {
        (void)cyclesPerWeek;
        (void)thermalStress;
        return {0, {}};
    }
};

// Rebuilds the state record whenever something new is known, reacts to what changed, runs the
// charge decision, offers a history sample and pushes the record to every client.
//
// `Service` provides the tier engine's fields plus: calibrationStartPercentage,
// calibrationRecommended, calibrationUrgent, calibrationNeedScore, calibrationNeedReasons
// (QStringList), calibrationPhaseEndTime (optional<WallTime>), calibrationPauseReason,
// calibrationPowerLossNotified, intelligenceReport, cachedPowerDrainJSON,
// calibrationAutomationSettings and travelAutomationSettings (optional), lastCalibNeedEvalTime
// (MonotonicTime), notifyOnPowerChange; and the calls insight() (a BatteryInsight), notices(),
// preferences(), scheduler(), history() (the history list) and recordHistory(pct, thermal,
// charging, health, temperature), forceSmartSystemMode(), supportsSmartSystemMode(),
// applyThresholdLogic(), notifyClients(), logEvent(line). `Update` carries the eight optional
// readings.
namespace assembly {

inline const QString kThermalStressKey = QStringLiteral("app.brenmoralix.intelligence.thermalStressScore");
inline const QString kLastOpportunityNoticeKey = QStringLiteral("app.brenmoralix.intelligence.lastOpportunityNotice");
inline constexpr std::chrono::seconds kEvaluationSpacing{300};

inline bool chargesToFull(CalibrationPhase phase) {
    return isCalibrationChargingPhase(phase);
}

// The new record: readings from the update or the previous record, everything else from the
// service.
template <class Service, class Update> KXBatteryState assembleRecord(Service& s, const Update& u) {
    const KXBatteryState& previous = s.batteryState;
    KXBatteryState next = previous;
    next.percentage = u.percentage.value_or(previous.percentage);
    next.isCharging = u.isCharging.value_or(previous.isCharging);
    next.powerSource = u.powerSource.value_or(previous.powerSource);
    next.thermalState = u.thermalState.value_or(previous.thermalState);
    next.timeToFull = u.timeToFull.value_or(previous.timeToFull);
    next.timeToEmpty = u.timeToEmpty.value_or(previous.timeToEmpty);
    next.acWatts = u.acWatts.value_or(previous.acWatts);
    next.batteryWatts = u.batteryWatts.value_or(previous.batteryWatts);

    next.customChargeLimit = s.customChargeLimit;
    next.customHysteresis = s.customHysteresis;
    next.isStorageModeEnabled = s.isStorageModeEnabled;
    next.isDischargeActive = s.isDischargeActive;
    next.dischargeTarget = s.dischargeTarget;
    next.isSailingModeActive = s.isSailingModeActive;
    next.sailingLimit = s.sailingLimit;
    next.sailingHysteresis = s.sailingHysteresis;
    next.isPrecisionHoldActive = s.isPrecisionHoldActive;
    next.calibrationStartPercentage = s.calibrationStartPercentage;
    next.calibrationRecommended = s.calibrationRecommended;
    next.calibrationUrgent = s.calibrationUrgent;
    next.calibrationPhase = rawValue(s.calibrationPhase);
    next.sailingState = rawValue(s.sailingState);
    next.smartSystemModeSupported = s.supportsSmartSystemMode();
    next.isSmartSystemModeActive = s.forceSmartSystemMode();
    next.nativeChargeLimit = s.cachedNativeLimit.value_or(0);
    next.isCalibrationGuardActive = s.calibrationGuardFired;
    next.calibrationMinutesRemaining =
        isCalibrationRunning(s.calibrationPhase) ? s.insight().estimateCalibrationMinutesRemaining() : 0;
    next.calibrationPhaseEndTime =
        s.calibrationPhaseEndTime ? std::chrono::duration<double>(s.calibrationPhaseEndTime->time_since_epoch()).count()
                                  : 0;
    next.calibrationRecommendationReasons = s.calibrationNeedReasons.join(u'|');
    next.healthForecast80pctDate = s.intelligenceReport.healthForecast80pctDate;
    next.healthForecastConfidence = s.intelligenceReport.healthForecastConfidence;
    next.cyclesPerWeek = s.intelligenceReport.cyclesPerWeek;
    next.thermalStressScore = s.intelligenceReport.thermalStressScore;
    next.suggestedCalibrationWindow = s.intelligenceReport.suggestedCalibrationWindow;
    next.powerDrainJSON = s.cachedPowerDrainJSON;
    // chargeOverrideReason is carried from the previous record: the tier engine owns it.
    if (const auto& calibration = s.calibrationAutomationSettings) {
        next.calibrationAutoTriggerEnabled = calibration->isAutoTriggerEnabled;
        next.calibrationAutoWindowMode = rawValue(calibration->windowMode);
        next.calibrationAutoStartHour = calibration->customStartHour;
        next.calibrationAutoEndHour = calibration->customEndHour;
    } else {
        next.calibrationAutoTriggerEnabled = false;
        next.calibrationAutoWindowMode = QStringLiteral("systemManaged");
        next.calibrationAutoStartHour = 22;
        next.calibrationAutoEndHour = 7;
    }
    if (const auto& travel = s.travelAutomationSettings) {
        next.travelPrecisionEnabled = travel->isPrecisionTravelEnabled;
        next.travelAirportBufferMinutes = travel->airportBufferMinutes;
        next.travelAdditionalCushionMinutes = travel->additionalCushionMinutes;
    } else {
        next.travelPrecisionEnabled = false;
        next.travelAirportBufferMinutes = 120;
        next.travelAdditionalCushionMinutes = 15;
    }
    next.nativeLimitConflict = false;
    return next;
}

namespace detail {

// The calibration-need and intelligence evaluation, at most every 300 s.
template <class Service> void evaluate(Service& s) {
    BatteryInsight& insight = s.insight();
    s.lastCalibNeedEvalTime = s.scheduler().monotonicNow();
    insight.evaluateCalibrationNeed();
    if (const auto reading = insight.readBatteryHardware()) {
        insight.recordCycleCount(reading->cycleCount);
        const BatteryInsight::Forecast forecast = insight.forecastHealth(s.history());
        BatteryIntelligenceReport report;
        report.healthForecast80pctDate = forecast.projected80pctDate;
        report.healthForecastConfidence = forecast.confidence;
        report.cyclesPerWeek = insight.cyclesPerWeek();
        report.thermalStressScore = insight.decayedThermalStress();
        report.suggestedCalibrationWindow = insight.opportunityWindow(s.batteryState, s.calibrationRecommended);
        report.opportunityNotificationReady =
            s.calibrationRecommended && report.suggestedCalibrationWindow && insight.opportunityThrottleClear();
        s.intelligenceReport = report;
        const auto [points, reasons] = insight.extraScore(report.cyclesPerWeek, report.thermalStressScore);
        if (points > 0 && s.calibrationPhase == CalibrationPhase::idle) {
            s.calibrationNeedScore += points;
            s.calibrationNeedReasons += reasons;
            s.calibrationRecommended = s.calibrationNeedScore > 3;
            s.calibrationUrgent = s.calibrationNeedScore > 7;
        }
    }
    if (s.intelligenceReport.opportunityNotificationReady) {
        s.notices().sendCalibrationOpportunityNotice();
        s.preferences().setDate(kLastOpportunityNoticeKey, s.scheduler().wallNow());
        // One notice per ready report: a later evaluation without a fresh report must not repeat it.
        s.intelligenceReport.opportunityNotificationReady = false;
    }
}

} // namespace detail

template <class Service, class Update> void updateInternalState(Service& s, const Update& update) {
    const KXBatteryState previous = s.batteryState;
    s.batteryState = assembleRecord(s, update);
    const KXBatteryState& now = s.batteryState;

    if (now.percentage != previous.percentage || now.isCharging != previous.isCharging)
        s.logEvent(QStringLiteral("State Change: %1%, Charging: %2")
                       .arg(wholePercent(now.percentage))
                       .arg(now.isCharging ? QStringLiteral("true") : QStringLiteral("false")));

    if (now.powerSource != previous.powerSource && s.notifyOnPowerChange)
        s.notices().sendPowerSourceNotice(now.powerSource);

    if (previous.powerSource == u"AC" && now.powerSource == u"Battery" && chargesToFull(s.calibrationPhase) &&
        !s.calibrationPowerLossNotified) {
        s.calibrationPauseReason = QStringLiteral("acLost");
        s.insight().persistCalibrationState();
        s.calibrationPowerLossNotified = true;
        s.logEvent(
            QStringLiteral("[CALIBRATION] AC power lost during %1 phase. Calibration paused until power returns.")
                .arg(rawValue(s.calibrationPhase)));
        s.notices().sendCalibrationPowerLossNotice();
    }

    if (now.thermalState != previous.thermalState) {
        if (now.thermalState == u"Critical")
            s.preferences().setDouble(kThermalStressKey, s.insight().decayedThermalStress() + 10);
        else if (now.thermalState == u"Serious")
            s.preferences().setDouble(kThermalStressKey, s.insight().decayedThermalStress() + 5);
    }

    s.insight().trackSoCHistory();
    if (s.scheduler().monotonicNow() - s.lastCalibNeedEvalTime > kEvaluationSpacing)
        detail::evaluate(s);

    s.applyThresholdLogic();

    // Without a hardware reading the health is unknown, recorded as 0.
    const auto reading = s.insight().readBatteryHardware();
    s.recordHistory(s.batteryState.percentage, s.batteryState.thermalState, s.batteryState.isCharging,
                    reading ? reading->health : 0.0, reading ? reading->temperature : 0.0);
    s.notifyClients();
}

} // namespace assembly
