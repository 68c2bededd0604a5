#pragma once

#include "BrenmoralixDaemon/control/ChargePolicy.h"
#include "BrenmoralixDaemon/control/SmcActuation.h"
#include "core/contract/CalibrationAutomationSettings.h"
#include "core/contract/DaemonClientProtocol.h"
#include "core/contract/TravelAutomationSettings.h"
#include "platform/clock/Scheduler.h"

#include <QString>

#include <algorithm>
#include <optional>
#include <vector>

// The service's side of the application's settings record: decode it, keep every value in its
// range, store what must survive a restart, mirror the limit to macOS and the SMC, run the charge
// decision and push the new state. A burst of records causes one hardware sync: a record that
// arrives within 2 s of the last fully applied one has its hardware half deferred to the end of
// that window.
//
// `Service` provides the tier engine's fields plus: isAdaptiveModeEnabled, notifyOnCycle,
// notifyOnPowerChange, notifyOnLowBattery, magsafeLEDEnabled, stopChargingOnSleep, scheduleRules
// (vector<ScheduleRule>), lastSettingsUpdateTime (optional<MonotonicTime>), pendingSyncWorkItem
// (WorkItem); and the calls saveAutomationSettings, saveTravelAutomationSettings, systemInfo(),
// nativeLimitManager(), preferences(), isCHLSAvailable(), smcQueue(), scheduler(),
// weak_from_this(), notices().setLowBatteryAlertsEnabled(on), notifyClients(), calendarContext(),
// forceSmartSystemMode(), supportsSmartSystemMode(), applyThresholdLogic(), evaluateAdaptiveMode(),
// needsHardwareOverrideDisabled(), disableHardwareOverrides(), restoreHardwareOverrides(),
// isNativeChargeLimitActive(), syncBCLMToHardware(), logEvent(line).

// One weekday/hour rule of the application's schedule, as the service keeps it (it stores the
// list and reads nothing else of it).
struct ScheduleRule {
    QString id;
    QString name;
    std::vector<qint64> daysOfWeek;
    qint64 startHour = 0;
    qint64 endHour = 0;
    double chargeLimit = 80;
    std::optional<double> dischargeTarget;
    bool isEnabled = true;

    bool operator==(const ScheduleRule&) const = default;

    static ScheduleRule readJson(contract::json::ObjectReader& in);
    // Hours within 0...23 and different, a limit within 20...100.
    bool isValid() const;
};

namespace settings {

inline const QString kChargeLimitKey = QStringLiteral("app.brenmoralix.chargeLimit");
inline constexpr double kRateWindowSeconds = 2.0;
inline constexpr std::size_t kMaxScheduleRules = 50;

// The ranges every value is kept within.
inline double chargeLimit(double value) {
    return std::clamp(value, 20.0, 100.0);
}
inline double hysteresis(double value) {
    return std::clamp(value, 1.0, 10.0);
}
inline double lowBatteryLimit(double value) {
    return std::clamp(value, 5.0, 50.0);
}
inline qint64 windowHour(qint64 value) {
    return std::clamp<qint64>(value, 0, 23);
}
inline qint64 airportBufferMinutes(qint64 value) {
    return std::clamp<qint64>(value, 15, 480);
}
inline qint64 additionalCushionMinutes(qint64 value) {
    return std::clamp<qint64>(value, 0, 120);
}

// The rule list of a record: nothing when the text is not a list of rules (the old list stays).
// `truncatedFrom` receives the count when the list was longer than the 50 the service keeps.
std::optional<std::vector<ScheduleRule>> decodeScheduleRules(const QString& json,
                                                             std::optional<std::size_t>* truncatedFrom);

// The state record's fields that mirror the settings, then a push to every client.
template <class Service> void refreshRecord(Service& s) {
    s.batteryState.customChargeLimit = s.customChargeLimit;
    s.batteryState.isStorageModeEnabled = s.isStorageModeEnabled;
    s.batteryState.isSmartSystemModeActive = s.forceSmartSystemMode();
    s.batteryState.smartSystemModeSupported = s.supportsSmartSystemMode();
    s.batteryState.nativeChargeLimit = s.cachedNativeLimit.value_or(0);
    s.notifyClients();
}

// The hardware half: macOS's own overrides, then the SMC's limit.
template <class Service> void applyHardwareHalf(Service& s, double requestedLimit) {
    if (s.needsHardwareOverrideDisabled())
        s.disableHardwareOverrides();
    else
        s.restoreHardwareOverrides();
    if (s.isNativeChargeLimitActive() && requestedLimit < 100)
        s.logEvent(QStringLiteral("⚠️ [SETTINGS] macOS native firmware charge limit active — BCLM writes may be "
                                  "overridden by Tahoe firmware."));
    s.syncBCLMToHardware();
}

template <class Service> void decide(Service& s) {
    if (s.isAdaptiveModeEnabled)
        s.evaluateAdaptiveMode();
    else
        s.applyThresholdLogic();
}

// The deferred half, run by the work item the rate window scheduled.
template <class Service> void applyDeferredHardwareSync(Service& s) {
    s.lastSettingsUpdateTime = s.scheduler().monotonicNow();
    s.logEvent(QStringLiteral("🔄 Deferred hardware sync executing"));
    decide(s);
    applyHardwareHalf(s, s.customChargeLimit);
    refreshRecord(s);
}

namespace detail {

// Mirrors a new limit to macOS, the preferences and the SMC's CHLS key.
template <class Service> void storeNewLimit(Service& s, double limit) {
    if (s.isPrecisionHoldActive && !s.isDischargeActive) {
        s.logEvent(
            QStringLiteral("[HEAL] Cleared stale precision-hold (cached %1) — applying user limit %2%")
                .arg(s.cachedNativeLimit ? QStringLiteral("%1%").arg(*s.cachedNativeLimit) : QStringLiteral("nil"))
                .arg(wholePercent(limit)));
        s.isPrecisionHoldActive = false;
        s.cachedNativeLimit.reset();
    }
    const bool appleSilicon = s.systemInfo().isAppleSilicon();
    if (appleSilicon)
        s.nativeLimitManager().writeLimit(static_cast<int>(wholePercent(limit)));
    s.preferences().setDouble(kChargeLimitKey, limit);
    if (appleSilicon && s.isCHLSAvailable()) {
        const std::uint8_t value = actuation::chlsValue(wholePercent(limit));
        s.lastCHLSWritten = value;
        platform::Scheduler* scheduler = &s.scheduler();
        s.smcQueue().async([weak = s.weak_from_this(), scheduler, value](auto& smc) {
            const std::optional<QString> failure = actuation::writeCHLS(smc, value);
            scheduler->post([weak, value, failure] {
                if (const auto self = weak.lock()) {
                    self->logEvent(failure.value_or(QStringLiteral("[SYNC] CHLS written: %1%").arg(value)));
                    if (failure)
                        self->lastCHLSWritten.reset();
                }
            });
        });
    }
}

// The parts of a record that apply at once even inside the rate window.
template <class Service> void applyControlAndRules(Service& s, const DaemonSettings& record) {
    if (record.forceAdvancedControl != s.forceAdvancedControl) {
        s.forceAdvancedControl = record.forceAdvancedControl;
        s.logEvent(record.forceAdvancedControl
                       ? QStringLiteral("[SMART SYS] Force Advanced Control enabled — switching to SMC path.")
                       : QStringLiteral("[SMART SYS] Force Advanced Control disabled — Smart System Mode will "
                                        "activate if supported."));
    }
    std::optional<std::size_t> truncatedFrom;
    if (auto rules = decodeScheduleRules(record.scheduleRulesJSON, &truncatedFrom)) {
        if (truncatedFrom)
            s.logEvent(QStringLiteral("⚠️ Schedule update truncated: %1 rules exceeds limit of %2")
                           .arg(*truncatedFrom)
                           .arg(kMaxScheduleRules));
        s.scheduleRules = std::move(*rules);
    }
    if (record.isSmartContextEnabled != s.smartContextEnabled) {
        s.smartContextEnabled = record.isSmartContextEnabled;
        if (s.smartContextEnabled)
            s.calendarContext().requestAccess();
        else
            s.calendarContext().stopPeriodicDetection();
    }
}

} // namespace detail

template <class Service> void updateSettingsJSON(Service& s, const QString& json) {
    const std::optional<DaemonSettings> decoded = DaemonSettings::fromJson(json.toUtf8());
    if (!decoded) {
        s.logEvent(QStringLiteral("[SETTINGS] ERROR: Failed to decode DaemonSettings JSON"));
        return;
    }
    const DaemonSettings& record = *decoded;

    CalibrationAutomationSettings calibration = record.calibrationAutomation;
    calibration.customStartHour = windowHour(calibration.customStartHour);
    calibration.customEndHour = windowHour(calibration.customEndHour);
    s.saveAutomationSettings(calibration);

    TravelAutomationSettings travel = record.travelAutomation;
    travel.airportBufferMinutes = airportBufferMinutes(travel.airportBufferMinutes);
    travel.additionalCushionMinutes = additionalCushionMinutes(travel.additionalCushionMinutes);
    s.saveTravelAutomationSettings(travel);

    s.isAdaptiveModeEnabled = record.isAdaptiveModeEnabled;
    const double limit = chargeLimit(record.customChargeLimit);
    // Adaptive mode owns the limit and the three switches while it is on.
    if (!record.isAdaptiveModeEnabled) {
        s.isAppleRecommendedMode = record.isAppleRecommendedMode;
        s.isTemporaryOverride = record.isTemporaryOverride;
        s.isStorageModeEnabled = record.isStorageModeEnabled;
        const double previous = s.customChargeLimit;
        s.customChargeLimit = limit;
        if (limit != previous) {
            if (isCalibrationRunning(s.calibrationPhase))
                // The calibration restores this limit when it ends: the user's latest choice.
                s.calibrationSavedLimit = limit;
            else
                detail::storeNewLimit(s, limit);
        }
    }

    s.customHysteresis = hysteresis(record.customHysteresis);
    s.notifyOnLimit = record.notifyOnLimit;
    s.notifyOnHeat = record.notifyOnHeat;
    s.notifyOnCycle = record.notifyOnCycle;
    s.notifyOnPowerChange = record.notifyOnPowerChange;
    s.notifyOnLowBattery = record.notifyOnLowBattery.value_or(true);
    s.notices().setLowBatteryAlertsEnabled(s.notifyOnLowBattery);
    s.lowBatteryLimit = lowBatteryLimit(record.lowBatteryLimit);
    s.magsafeLEDEnabled = record.magsafeLEDEnabled;
    s.stopChargingOnSleep = record.stopChargingOnSleep;
    refreshRecord(s);

    const platform::MonotonicTime now = s.scheduler().monotonicNow();
    const std::optional<double> elapsed =
        s.lastSettingsUpdateTime
            ? std::optional<double>(std::chrono::duration<double>(now - *s.lastSettingsUpdateTime).count())
            : std::nullopt;
    if (!elapsed || *elapsed >= kRateWindowSeconds) {
        s.lastSettingsUpdateTime = now;
        s.pendingSyncWorkItem.cancel();
        s.pendingSyncWorkItem = {};
        s.logEvent(QStringLiteral("Settings update request received. Validating..."));
        if (limit != record.customChargeLimit)
            s.logEvent(QStringLiteral("⚠️ Charge limit %1% was outside safe range. Adjusted to %2%.")
                           .arg(decimalText(record.customChargeLimit), decimalText(limit)));
        detail::applyControlAndRules(s, record);
        decide(s);
        applyHardwareHalf(s, limit);
        refreshRecord(s);
        return;
    }

    detail::applyControlAndRules(s, record);
    if (!s.pendingSyncWorkItem.isValid() || s.pendingSyncWorkItem.isCancelled()) {
        s.pendingSyncWorkItem =
            s.scheduler().postAfter(platform::seconds(kRateWindowSeconds - *elapsed), [weak = s.weak_from_this()] {
                if (const auto self = weak.lock()) {
                    self->pendingSyncWorkItem = {};
                    applyDeferredHardwareSync(*self);
                }
            });
    }
    s.logEvent(
        QStringLiteral("⏳ Rate limit: hardware sync deferred (%1s since last)").arg(QString::number(*elapsed, 'f', 1)));
}

} // namespace settings
