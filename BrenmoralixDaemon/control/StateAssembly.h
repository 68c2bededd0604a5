#pragma once

#include "BrenmoralixDaemon/adapters/ServiceReaders.h"
#include "BrenmoralixDaemon/adapters/SmartBattery.h"
#include "BrenmoralixDaemon/control/ChargePolicy.h"
#include "BrenmoralixDaemon/control/ChargeSettings.h"
#include "BrenmoralixDaemon/control/ModeStates.h"
#include "BrenmoralixDaemon/telemetry/TelemetryServices.h"
#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/CalibrationPhase.h"
#include "core/contract/SharedBatteryState.h"
#include "core/contract/TravelAutomationSettings.h"
#include "platform/clock/Scheduler.h"
#include "platform/prefs/Preferences.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <concepts>
#include <optional>
#include <utility>
#include <vector>

// The record's fields whose `from` is a reading, `battery` or `thermal` (BRX_BATTERY_STATE): each
// one's place in a reading update, its copy from the battery reading, and its carrying over into the
// new record. The `assembly` fields are the assembly's own lines; a `tier` or `charge` field is
// carried over.
#define BRX_READING_FIELD(key, type, start, from, ...) BRX_READING_FIELD_##from(key, type)
#define BRX_READING_FIELD_battery(key, type) std::optional<type> key{};
#define BRX_READING_FIELD_thermal(key, type) std::optional<type> key{};
#define BRX_READING_FIELD_assembly(...)
#define BRX_READING_FIELD_tier(...)
#define BRX_READING_FIELD_charge(...)
#define BRX_READING_FROM_BATTERY(key, type, start, from, ...) BRX_READING_FROM_BATTERY_##from(key)
#define BRX_READING_FROM_BATTERY_battery(key) update.key = reading.key;
#define BRX_READING_FROM_BATTERY_thermal(...)
#define BRX_READING_FROM_BATTERY_assembly(...)
#define BRX_READING_FROM_BATTERY_tier(...)
#define BRX_READING_FROM_BATTERY_charge(...)
#define BRX_READING_TAKE(key, type, start, from, ...) BRX_READING_TAKE_##from(key)
#define BRX_READING_TAKE_battery(key) next.key = u.key.value_or(previous.key);
#define BRX_READING_TAKE_thermal(key) next.key = u.key.value_or(previous.key);
#define BRX_READING_TAKE_assembly(...)
#define BRX_READING_TAKE_tier(...)
#define BRX_READING_TAKE_charge(...)

// What one reading or thermal change brings; absent values keep the previous record's.
struct ReadingUpdate {
    BRX_BATTERY_STATE(BRX_READING_FIELD)

    // What a battery reading brings: every `battery` field, as the reader has it.
    static ReadingUpdate fromBattery(const SharedBatteryState& reading) {
        ReadingUpdate update;
        BRX_BATTERY_STATE(BRX_READING_FROM_BATTERY)
        return update;
    }
};

// Rebuilds the state record whenever something new is known, reacts to what changed, runs the
// charge decision, offers a history sample and pushes the record to every client.
namespace assembly {

// What the assembly keeps between rebuilds.
struct Memory {
    BatteryIntelligenceReport intelligenceReport;
    // The first evaluation comes with the first rebuild more than 300 s after the start.
    platform::MonotonicTime lastCalibNeedEvalTime{};
    // A battery reading has come in. The first one tells what is, not what changed.
    bool hasReading = false;
};

// What the assembly needs of the component that owns the record (the charge control, or a test's
// stand-in). Main queue.
template <class H>
concept Host = requires(H& h, const H& ch, const QString& line, double value, bool flag, const QStringList& reasons,
                        const KXBatteryState& state) {
    { h.record() } -> std::same_as<KXBatteryState&>;
    { h.assemblyMemory() } -> std::same_as<Memory&>;
    { ch.settingsInForce() } -> std::convertible_to<const ChargeSettings&>;
    { ch.dischargeSailing() } -> std::convertible_to<const DischargeSailingState&>;
    { ch.calibrationStatus() } -> std::convertible_to<const CalibrationStatus&>;
    { ch.precisionHold() } -> std::convertible_to<const PrecisionHoldState&>;
    { ch.travelSettings() } -> std::convertible_to<const std::optional<TravelAutomationSettings>&>;
    { ch.powerDrainJSON() } -> std::convertible_to<QString>;
    { ch.chargeModes() } -> std::same_as<ChargeModes>;
    { ch.supportsSmartSystemMode() } -> std::same_as<bool>;
    { h.insight() } -> std::convertible_to<BatteryInsight&>;
    { h.readBatteryHardware() } -> std::same_as<std::optional<BatteryHardwareReading>>;
    h.trackSoCHistory();
    h.evaluateCalibrationNeed();
    { h.notices() } -> std::convertible_to<ServiceNotices&>;
    { h.preferences() } -> std::convertible_to<platform::Preferences&>;
    { h.scheduler() } -> std::convertible_to<platform::Scheduler&>;
    { h.history() } -> std::convertible_to<std::vector<KXHistorySnapshot>>;
    h.recordHistory(value, line, flag, value, value);
    // Pauses the run and stores it.
    h.pauseCalibrationForPowerLoss();
    h.raiseCalibrationNeed(value, reasons);
    // The minutes the running calibration phase still needs, judged from the new record.
    { h.calibrationMinutesRemaining(state) } -> std::same_as<qint64>;
    h.applyThresholdLogic();
    h.notifyClients();
    h.logEvent(line);
};

inline constexpr std::chrono::seconds kEvaluationSpacing{300};

inline bool chargesToFull(CalibrationPhase phase) {
    return isCalibrationChargingPhase(phase);
}

// The record's fields that mirror the settings in force. The recharge buffer among them: a record
// pushed after a settings update with the buffer it replaced would turn the user's choice back in the
// application, which takes the buffer from the records it hears. Smart System Mode among them too:
// the user's Advanced Control switch decides it as much as the modes in force do.
inline void mirrorSettings(KXBatteryState& record, const ChargeSettings& settings, const ChargeModes& modes,
                           bool supportsSmartSystemMode, bool settingsAreDefaults) {
    // The user's limit, not a run's: the clients echo it back as the user's choice.
    record.customChargeLimit = userChargeLimit(modes);
    record.customHysteresis = settings.customHysteresis;
    record.isStorageModeEnabled = settings.isStorageModeEnabled;
    record.isSmartSystemModeActive =
        isSmartSystemModeActive(modes, supportsSmartSystemMode, settings.forceAdvancedControl);
    record.smartSystemModeSupported = supportsSmartSystemMode;
    record.nativeChargeLimit = modes.cachedNativeLimit.value_or(0);
    record.settingsAreDefaults = settingsAreDefaults;
}

// The record's fields that show the calibration and travel automation settings: those their owners
// keep, or the settings table's defaults while they keep none.
inline void mirrorAutomation(KXBatteryState& next, const std::optional<CalibrationAutomationSettings>& kept,
                             const std::optional<TravelAutomationSettings>& keptTravel) {
    const CalibrationAutomationSettings calibration = kept.value_or(CalibrationAutomationSettings{});
    next.calibrationAutoTriggerEnabled = calibration.isAutoTriggerEnabled;
    next.calibrationAutoWindowMode = rawValue(calibration.windowMode);
    next.calibrationAutoStartHour = calibration.customStartHour;
    next.calibrationAutoEndHour = calibration.customEndHour;
    const TravelAutomationSettings travel = keptTravel.value_or(TravelAutomationSettings{});
    next.travelPrecisionEnabled = travel.isPrecisionTravelEnabled;
    next.travelAirportBufferMinutes = travel.airportBufferMinutes;
    next.travelAdditionalCushionMinutes = travel.additionalCushionMinutes;
}

// What a rebuild reads of the owners of the modes and the settings.
struct Sources {
    const ChargeSettings& settings;
    const DischargeSailingState& modes;
    const CalibrationStatus& calibration;
    const PrecisionHoldState& hold;
    const BatteryIntelligenceReport& report;
    std::optional<TravelAutomationSettings> travel;
    ChargeModes chargeModes;
    bool supportsSmartSystemMode = false;
    QString powerDrainJSON;
    QString settingsSaveFailure;
    bool settingsAreDefaults = false;
};

// What the owners hold before anything happened: the settings' defaults, no mode, no run, nothing
// kept. `chargeModes` is what the tier pass makes of them.
struct StartValues {
    ChargeSettings settings;
    DischargeSailingState modes;
    CalibrationStatus calibration;
    PrecisionHoldState hold;
    BatteryIntelligenceReport report;

    Sources sources(const ChargeModes& chargeModes) const {
        return Sources{.settings = settings,
                       .modes = modes,
                       .calibration = calibration,
                       .hold = hold,
                       .report = report,
                       .travel = std::nullopt,
                       .chargeModes = chargeModes,
                       .supportsSmartSystemMode = false,
                       .powerDrainJSON = {},
                       .settingsSaveFailure = {}};
    }
};

// The new record: readings from the update or the previous record, every `assembly` field from the
// sources. `minutesRemaining` judges the running calibration phase from the new record. Every
// `assembly` row of the table has its line here (a test rebuilds over two different records and
// finds each such field the same); a `tier` field is carried from the previous record.
template <class Minutes>
KXBatteryState assembleFrom(const KXBatteryState& previous, const ReadingUpdate& u, const Sources& in,
                            Minutes&& minutesRemaining) {
    const DischargeSailingState& modes = in.modes;
    const CalibrationStatus& calibration = in.calibration;
    const BatteryIntelligenceReport& report = in.report;
    KXBatteryState next = previous;
    BRX_BATTERY_STATE(BRX_READING_TAKE)

    mirrorSettings(next, in.settings, in.chargeModes, in.supportsSmartSystemMode, in.settingsAreDefaults);
    next.isDischargeActive = modes.isDischargeActive;
    next.dischargeTarget = modes.dischargeTarget;
    next.isSailingModeActive = modes.isSailingModeActive;
    next.sailingLimit = modes.sailingLimit;
    next.sailingHysteresis = modes.sailingHysteresis;
    next.isPrecisionHoldActive = in.hold.isActive;
    next.calibrationStartPercentage = calibration.startPercentage;
    next.calibrationRecommended = calibration.recommended;
    next.calibrationUrgent = calibration.urgent;
    next.calibrationPhase = rawValue(calibration.phase);
    next.sailingState = rawValue(modes.sailingState);
    next.isCalibrationGuardActive = calibration.guardFired;
    next.calibrationMinutesRemaining = isCalibrationRunning(calibration.phase) ? minutesRemaining(next) : 0;
    next.calibrationPhaseEndTime =
        calibration.phaseEndTime ? std::chrono::duration<double>(calibration.phaseEndTime->time_since_epoch()).count()
                                 : 0;
    next.calibrationRecommendationReasons = calibration.needReasons.join(u'|');
    next.healthForecast80pctDate = report.healthForecast80pctDate;
    next.healthForecastConfidence = report.healthForecastConfidence;
    next.cyclesPerWeek = report.cyclesPerWeek;
    next.thermalStressScore = report.thermalStressScore;
    next.suggestedCalibrationWindow = report.suggestedCalibrationWindow;
    next.powerDrainJSON = in.powerDrainJSON;
    next.settingsSaveFailure = in.settingsSaveFailure;
    mirrorAutomation(next, calibration.automationSettings, in.travel);
    next.nativeLimitConflict = false;
    return next;
}

// The new record from what the host's owners hold now.
template <Host H> KXBatteryState assembleRecord(H& s, const ReadingUpdate& u) {
    const Sources sources{.settings = s.settingsInForce(),
                          .modes = s.dischargeSailing(),
                          .calibration = s.calibrationStatus(),
                          .hold = s.precisionHold(),
                          .report = s.assemblyMemory().intelligenceReport,
                          .travel = s.travelSettings(),
                          .chargeModes = s.chargeModes(),
                          .supportsSmartSystemMode = s.supportsSmartSystemMode(),
                          .powerDrainJSON = s.powerDrainJSON(),
                          .settingsSaveFailure = s.preferences().unsavedBecause().value_or(QString()),
                          .settingsAreDefaults = settings::runsOnDefaults(s.preferences())};
    return assembleFrom(s.record(), u, sources,
                        [&s](const KXBatteryState& next) { return s.calibrationMinutesRemaining(next); });
}

namespace detail {

// The calibration-need and intelligence evaluation, at most every 300 s.
template <Host H> void evaluate(H& s) {
    // The need and the insight each keep a few keys: written to the disk together, once.
    const platform::Preferences::Batch batch(s.preferences());
    BatteryInsight& insight = s.insight();
    Memory& memory = s.assemblyMemory();
    memory.lastCalibNeedEvalTime = s.scheduler().monotonicNow();
    s.evaluateCalibrationNeed();
    if (const auto reading = s.readBatteryHardware()) {
        insight.recordCycleCount(reading->cycleCount);
        const BatteryInsight::Forecast forecast = insight.forecastHealth(s.history());
        const bool recommended = s.calibrationStatus().recommended;
        BatteryIntelligenceReport report;
        report.healthForecast80pctDate = forecast.projected80pctDate;
        report.healthForecastConfidence = forecast.confidence;
        report.cyclesPerWeek = insight.cyclesPerWeek();
        report.thermalStressScore = insight.decayedThermalStress();
        report.suggestedCalibrationWindow = insight.opportunityWindow(s.record(), recommended);
        report.opportunityNotificationReady =
            recommended && report.suggestedCalibrationWindow && insight.opportunityThrottleClear();
        memory.intelligenceReport = report;
        const auto [points, reasons] = insight.extraScore(report.cyclesPerWeek, report.thermalStressScore);
        s.raiseCalibrationNeed(points, reasons);
    }
    if (memory.intelligenceReport.opportunityNotificationReady) {
        s.notices().send(notice::CalibrationOpportunity{});
        insight.noteOpportunityNoticeSent();
        // One notice per ready report: a later evaluation without a fresh report must not repeat it.
        memory.intelligenceReport.opportunityNotificationReady = false;
    }
}

} // namespace detail

template <Host H> void updateInternalState(H& s, const ReadingUpdate& update) {
    const KXBatteryState previous = s.record();
    s.record() = assembleRecord(s, update);
    const KXBatteryState& now = s.record();
    const bool firstReading = !s.assemblyMemory().hasReading && update.percentage.has_value();
    if (update.percentage)
        s.assemblyMemory().hasReading = true;

    if (now.percentage != previous.percentage || now.isCharging != previous.isCharging)
        s.logEvent(QStringLiteral("State Change: %1%, Charging: %2")
                       .arg(wholePercent(now.percentage))
                       .arg(now.isCharging ? QStringLiteral("true") : QStringLiteral("false")));

    if (!firstReading && now.powerSource != previous.powerSource && s.settingsInForce().notifyOnPowerChange)
        s.notices().send(notice::PowerSource{now.powerSource});

    const CalibrationPhase phase = s.calibrationStatus().phase;
    if (!firstReading && previous.powerSource == u"AC" && now.powerSource == u"Battery" && chargesToFull(phase) &&
        !s.calibrationStatus().powerLossNotified) {
        s.pauseCalibrationForPowerLoss();
        s.logEvent(
            QStringLiteral("[CALIBRATION] AC power lost during %1 phase. Calibration paused until power returns.")
                .arg(rawValue(phase)));
        s.notices().send(notice::CalibrationPowerLoss{});
    }

    if (now.thermalState != previous.thermalState) {
        if (now.thermalState == u"Critical")
            s.insight().addThermalStress(10);
        else if (now.thermalState == u"Serious")
            s.insight().addThermalStress(5);
    }

    // The record's start values are no reading of the battery.
    if (s.assemblyMemory().hasReading)
        s.trackSoCHistory();
    if (s.scheduler().monotonicNow() - s.assemblyMemory().lastCalibNeedEvalTime > kEvaluationSpacing)
        detail::evaluate(s);

    s.applyThresholdLogic();

    // Nor are they a history sample: a thermal change or a rebuild before the battery's first
    // reading would start the history at 50 %, not charging. Without a hardware reading the health
    // is unknown, recorded as 0.
    if (s.assemblyMemory().hasReading) {
        const auto reading = s.readBatteryHardware();
        const KXBatteryState& record = s.record();
        s.recordHistory(record.percentage, record.thermalState, record.isCharging, reading ? reading->health : 0.0,
                        reading ? reading->temperature : 0.0);
    }
    s.notifyClients();
}

} // namespace assembly
