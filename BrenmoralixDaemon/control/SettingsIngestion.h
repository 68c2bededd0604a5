#pragma once

#include "BrenmoralixDaemon/adapters/NativeChargeLimitProvider.h"
#include "BrenmoralixDaemon/adapters/ServiceReaders.h"
#include "BrenmoralixDaemon/control/CalibrationCycle.h"
#include "BrenmoralixDaemon/control/ChargePolicy.h"
#include "BrenmoralixDaemon/control/ChargeSettings.h"
#include "BrenmoralixDaemon/control/MainQueue.h"
#include "BrenmoralixDaemon/control/NativeLimitObserver.h"
#include "BrenmoralixDaemon/control/SailingDischarge.h"
#include "BrenmoralixDaemon/control/SmcActuation.h"
#include "BrenmoralixDaemon/log/ServiceLog.h"
#include "BrenmoralixDaemon/smc/SMCQueue.h"
#include "core/contract/CalibrationAutomationSettings.h"
#include "core/contract/DaemonSettings.h"
#include "core/contract/TravelAutomationSettings.h"
#include "platform/clock/Scheduler.h"

#include <QString>

#include <algorithm>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

// The service's side of the application's settings record: decode it, keep every value in its
// range, store what must survive a restart, mirror the limit to macOS and the SMC, run the charge
// decision and push the new state. A burst of records causes one hardware sync: a record that
// arrives within 2 s of the last fully applied one has its hardware half deferred to the end of
// that window.
namespace settings {

// What ingestion keeps between records: when the last record was fully applied, and the deferred
// hardware half of a record that came within the window.
struct RateWindow {
    std::optional<platform::MonotonicTime> lastSettingsUpdateTime;
    platform::WorkItem pendingSyncWorkItem;
};

// What ingestion needs of the component that runs it (settings ingestion, or a test's stand-in).
// Main queue.
template <class H>
concept Host = requires(H& h, const H& ch, const ChargeSettings& next, const QString& line, double limit,
                        std::uint8_t value, const CalibrationAutomationSettings& calibration,
                        const TravelAutomationSettings& travel) {
    { ch.settingsInForce() } -> std::convertible_to<const ChargeSettings&>;
    h.replaceSettings(next);
    { h.rateWindow() } -> std::same_as<RateWindow&>;
    { h.weakSelf().lock() } -> std::convertible_to<std::shared_ptr<H>>;
    h.saveAutomationSettings(calibration);
    h.saveTravelAutomationSettings(travel);
    { ch.calibrationStatus() } -> std::convertible_to<const CalibrationStatus&>;
    h.adoptLimitDuringCalibration(limit);
    { ch.dischargeSailing() } -> std::convertible_to<const DischargeSailingState&>;
    { ch.precisionHold() } -> std::convertible_to<const PrecisionHoldState&>;
    h.clearStalePrecisionHold();
    { ch.systemInfo().isAppleSilicon() } -> std::same_as<bool>;
    h.nativeLimitManager().writeLimit(0);
    h.preferences().setDouble(line, limit);
    { ch.isCHLSAvailable() } -> std::same_as<bool>;
    h.pushFirmwareLimit(value);
    h.awaitFirmwareLimit();
    h.notices().setLowBatteryAlertsEnabled(true);
    h.calendarContext().requestAccess();
    h.calendarContext().stopPeriodicDetection();
    // The record's fields that mirror the settings, then a push to every client.
    h.refreshRecord();
    h.applyThresholdLogic();
    h.evaluateAdaptiveMode();
    { h.needsHardwareOverrideDisabled() } -> std::same_as<bool>;
    h.disableHardwareOverrides();
    h.restoreHardwareOverrides();
    { h.isNativeChargeLimitActive() } -> std::same_as<bool>;
    h.syncBCLMToHardware();
    { h.scheduler() } -> std::convertible_to<platform::Scheduler&>;
    h.logEvent(line);
};

inline constexpr double kRateWindowSeconds = 2.0;
inline constexpr std::size_t kMaxScheduleRules = 50;

// Takes the kept rows (ChargeSettings.h) whose `service` column is one of `uses` from a record into
// the settings `next`: a record that leaves an optional row out gives its default (a record that
// does not say keeps the low-battery alerts on).
void takeKeptRows(const DaemonSettings& record, ChargeSettings& next,
                  std::initializer_list<contract::settings::ServiceUse> uses);

// The rule list of a record: nothing when the text is not a list of rules (the old list stays).
// `truncatedFrom` receives the count when the list was longer than the 50 the service keeps.
std::optional<std::vector<ChargeScheduleRule>> decodeScheduleRules(const QString& json,
                                                                   std::optional<std::size_t>* truncatedFrom);

// The hardware half: macOS's own overrides, then the SMC's limit.
template <Host H> void applyHardwareHalf(H& s, double requestedLimit) {
    if (s.needsHardwareOverrideDisabled())
        s.disableHardwareOverrides();
    else
        s.restoreHardwareOverrides();
    if (s.isNativeChargeLimitActive() && requestedLimit < 100)
        s.logEvent(QStringLiteral("⚠️ [SETTINGS] macOS native firmware charge limit active — BCLM writes may be "
                                  "overridden by Tahoe firmware."));
    s.syncBCLMToHardware();
}

template <Host H> void decide(H& s) {
    if (s.settingsInForce().isAdaptiveModeEnabled)
        s.evaluateAdaptiveMode();
    else
        s.applyThresholdLogic();
}

// The deferred half, run by the work item the rate window scheduled.
template <Host H> void applyDeferredHardwareSync(H& s) {
    s.rateWindow().lastSettingsUpdateTime = s.scheduler().monotonicNow();
    s.logEvent(QStringLiteral("🔄 Deferred hardware sync executing"));
    decide(s);
    applyHardwareHalf(s, s.settingsInForce().customChargeLimit);
    s.refreshRecord();
}

namespace detail {

// Mirrors a new limit to macOS, the preferences and the SMC's CHLS key.
template <Host H> void storeNewLimit(H& s, double limit) {
    const PrecisionHoldState& hold = s.precisionHold();
    if (hold.isActive && !s.dischargeSailing().isDischargeActive) {
        s.logEvent(QStringLiteral("[HEAL] Cleared stale precision-hold (cached %1) — applying user limit %2%")
                       .arg(hold.cachedNativeLimit ? QStringLiteral("%1%").arg(*hold.cachedNativeLimit)
                                                   : QStringLiteral("nil"))
                       .arg(wholePercent(limit)));
        s.clearStalePrecisionHold();
    }
    // The SMC write goes first: it is what holds the battery. It is let land before the slower
    // mirrors (a run of pmset, a flushed file): running a tool forks the service, and the fork
    // holds every other thread of it, the SMC queue's too, while the process is copied.
    const bool appleSilicon = s.systemInfo().isAppleSilicon();
    if (appleSilicon && s.isCHLSAvailable()) {
        s.pushFirmwareLimit(actuation::chlsValue(wholePercent(limit)));
        s.awaitFirmwareLimit();
    }
    if (appleSilicon)
        s.nativeLimitManager().writeLimit(static_cast<int>(wholePercent(limit)));
    s.preferences().setDouble(kChargeLimitKey, limit);
}

// The parts of a record that apply at once even inside the rate window.
template <Host H> void applyControlAndRules(H& s, const DaemonSettings& record) {
    const ChargeSettings& inForce = s.settingsInForce();
    ChargeSettings next = inForce;
    takeKeptRows(record, next, {contract::settings::ServiceUse::atOnce});
    if (next.forceAdvancedControl != inForce.forceAdvancedControl)
        s.logEvent(next.forceAdvancedControl
                       ? QStringLiteral("[SMART SYS] Force Advanced Control enabled — switching to SMC path.")
                       : QStringLiteral("[SMART SYS] Force Advanced Control disabled — Smart System Mode will "
                                        "activate if supported."));
    std::optional<std::size_t> truncatedFrom;
    if (auto rules = decodeScheduleRules(record.scheduleRulesJSON, &truncatedFrom)) {
        if (truncatedFrom)
            s.logEvent(QStringLiteral("⚠️ Schedule update truncated: %1 rules exceeds limit of %2")
                           .arg(*truncatedFrom)
                           .arg(kMaxScheduleRules));
        next.scheduleRules = std::move(*rules);
    }
    const bool smartContextChanged = next.isSmartContextEnabled != inForce.isSmartContextEnabled;
    s.replaceSettings(std::move(next));
    if (smartContextChanged) {
        if (record.isSmartContextEnabled)
            s.calendarContext().requestAccess();
        else
            s.calendarContext().stopPeriodicDetection();
    }
}

} // namespace detail

// Applies a decoded record: the settings in force, what must survive a restart, the decision and
// the hardware, within the rate window.
template <Host H> void applyRecord(H& s, const DaemonSettings& requested) {
    // Every value within its range, as the settings table declares it.
    const DaemonSettings record = requested.clamped();

    // The new settings, replaced as a whole: every row taken with the record (the `atOnce` ones
    // follow in applyControlAndRules).
    const ChargeSettings& inForce = s.settingsInForce();
    ChargeSettings next = inForce;
    takeKeptRows(record, next,
                 {contract::settings::ServiceUse::hardwareHalf, contract::settings::ServiceUse::atNextUse});
    const double limit = record.customChargeLimit;
    bool limitChanged = false;
    if (record.isAdaptiveModeEnabled) {
        // Adaptive mode owns the limit and the three switches while it is on: they stay as they are.
        next.isAppleRecommendedMode = inForce.isAppleRecommendedMode;
        next.isTemporaryOverride = inForce.isTemporaryOverride;
        next.isStorageModeEnabled = inForce.isStorageModeEnabled;
        next.customChargeLimit = inForce.customChargeLimit;
    } else if (isCalibrationUnderway(s.calibrationStatus().phase)) {
        // While a run is underway the record's limit is the user's, which the run gives back at its
        // end: it is measured against that one, never against the 100 the run holds meanwhile, and
        // the run's own stays in force (a record, such as the application's at its start, moves
        // neither the hardware nor what the run shows).
        next.customChargeLimit = inForce.customChargeLimit;
        limitChanged = limit != s.calibrationStatus().savedLimit;
    } else {
        limitChanged = limit != inForce.customChargeLimit;
    }
    const bool lowBatteryAlerts = next.notifyOnLowBattery;
    s.replaceSettings(std::move(next));

    if (limitChanged) {
        if (isCalibrationUnderway(s.calibrationStatus().phase))
            // The calibration restores this limit when it ends: the user's latest choice.
            s.adoptLimitDuringCalibration(limit);
        else
            detail::storeNewLimit(s, limit);
    }
    // Saved after the limit's SMC write is on its way.
    s.saveAutomationSettings(record.calibrationAutomation);
    s.saveTravelAutomationSettings(record.travelAutomation);
    s.notices().setLowBatteryAlertsEnabled(lowBatteryAlerts);
    s.refreshRecord();

    RateWindow& window = s.rateWindow();
    const platform::MonotonicTime now = s.scheduler().monotonicNow();
    const std::optional<double> elapsed =
        window.lastSettingsUpdateTime
            ? std::optional<double>(std::chrono::duration<double>(now - *window.lastSettingsUpdateTime).count())
            : std::nullopt;
    if (!elapsed || *elapsed >= kRateWindowSeconds) {
        window.lastSettingsUpdateTime = now;
        window.pendingSyncWorkItem.cancel();
        window.pendingSyncWorkItem = {};
        s.logEvent(QStringLiteral("Settings update request received. Validating..."));
        if (limit != requested.customChargeLimit)
            s.logEvent(QStringLiteral("⚠️ Charge limit %1% was outside safe range. Adjusted to %2%.")
                           .arg(decimalText(requested.customChargeLimit), decimalText(limit)));
        detail::applyControlAndRules(s, record);
        decide(s);
        applyHardwareHalf(s, limit);
        s.refreshRecord();
        return;
    }

    detail::applyControlAndRules(s, record);
    if (!window.pendingSyncWorkItem.isValid() || window.pendingSyncWorkItem.isCancelled()) {
        window.pendingSyncWorkItem =
            s.scheduler().postAfter(platform::seconds(kRateWindowSeconds - *elapsed), [weak = s.weakSelf()] {
                if (const auto self = weak.lock()) {
                    self->rateWindow().pendingSyncWorkItem = {};
                    applyDeferredHardwareSync(*self);
                }
            });
    }
    s.logEvent(
        QStringLiteral("⏳ Rate limit: hardware sync deferred (%1s since last)").arg(QString::number(*elapsed, 'f', 1)));
}

template <Host H> void updateSettingsJSON(H& s, const QString& json) {
    const std::optional<DaemonSettings> decoded = DaemonSettings::fromJson(json.toUtf8());
    if (!decoded) {
        s.logEvent(QStringLiteral("[SETTINGS] ERROR: Failed to decode DaemonSettings JSON"));
        return;
    }
    // Kept for the next start, so the service holds the user's settings before the application is
    // back: one write of the service's own preferences (root's alone, written atomically), and
    // none when the record is the one kept already.
    if (s.preferences().stringValue(kAcceptedRecordKey) != json)
        s.preferences().setString(kAcceptedRecordKey, json);
    applyRecord(s, *decoded);
}

// At start, before any client is served: the last record accepted, with the user's limit as last
// stored, which is newer when it came afterwards (adopted from macOS's Battery settings, or given
// back by a calibration). Nothing when no record was kept.
template <Host H> void restoreKeptRecord(H& s) {
    const std::optional<QString> kept = s.preferences().stringValue(kAcceptedRecordKey);
    if (!kept)
        return;
    std::optional<DaemonSettings> record = DaemonSettings::fromJson(kept->toUtf8());
    if (!record) {
        s.logEvent(QStringLiteral("[SETTINGS] The kept settings record cannot be read — waiting for the "
                                  "application's."));
        // The service runs on its defaults now, and says so, so that the application sends its own.
        s.preferences().remove(kAcceptedRecordKey);
        return;
    }
    if (const std::optional<double> stored = s.preferences().doubleValue(kChargeLimitKey))
        record->customChargeLimit = *stored;
    s.logEvent(QStringLiteral("[SETTINGS] Applying the settings record kept from the last run."));
    applyRecord(s, *record);
}

} // namespace settings

class ChargeControl;
class AdaptiveMode;
class TravelAutomation;
class CalendarContext;

// The settings-ingestion component: takes each accepted client's settings record, replaces the
// settings in force and brings macOS, the SMC and the decision into line. It owns the rate window.
// Main queue.
class SettingsIngestion {
public:
    struct Links {
        platform::Scheduler& scheduler;
        ServiceLog& log;
        platform::Preferences& preferences;
        const platform::SystemInfo& systemInfo;
        ServiceNotices& notices;
        CalendarContext& calendar;
        NativeChargeLimitProvider& provider;
        SMCQueue& smcQueue;
        SettingsInForce& settings;
        ChargeControl& charge;
        NativeLimitObserver& nativeLimit;
        const SailingDischarge& sailing;
        CalibrationCycle& calibration;
        AdaptiveMode& adaptive;
        TravelAutomation& travel;
        ServiceLifetime lifetime;
    };

    explicit SettingsIngestion(Links links);
    ~SettingsIngestion();
    SettingsIngestion(const SettingsIngestion&) = delete;
    SettingsIngestion& operator=(const SettingsIngestion&) = delete;

    // `json` is the text of one settings record from an accepted client.
    void updateSettingsJSON(const QString& json);
    // At start, before any client: the last record accepted, applied again.
    void restoreKeptRecord();

private:
    class Host;

    Links links_;
    settings::RateWindow window_;
    std::unique_ptr<Host> host_;
};
