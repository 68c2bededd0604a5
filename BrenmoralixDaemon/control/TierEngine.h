#pragma once

#include "BrenmoralixDaemon/control/ChargePolicy.h"
#include "core/contract/CalibrationPhase.h"
#include "platform/log/Logger.h"

#include <QString>

#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>

// The decision core of the service: one pass looks at the current state record and the service's
// modes, picks the first tier that applies and decides whether the battery may charge.
//
// The pass is written once over the service it runs in, so that the same code drives the real
// service and the tests' recording stand-in. `Service` provides, on the main queue:
//   fields (read and written): batteryState (KXBatteryState), customChargeLimit, customHysteresis,
//     isTemporaryOverride, isStorageModeEnabled, isAppleRecommendedMode, isSailingModeActive,
//     sailingLimit, sailingHysteresis, sailingState (SailingState), lowBatteryLimit,
//     lastLowBatteryNotifiedTier (optional<int64_t>), hasNotifiedLowBatteryApproaching,
//     smartContextEnabled, forceAdvancedControl, notifyOnLimit, notifyOnHeat, isDischargeActive,
//     dischargeTarget, dischargeStartTime (optional), calibrationPhase, calibrationSavedLimit,
//     calibrationGuardFired, calibrationThermalPausedNotified, isPrecisionHoldActive,
//     cachedNativeLimit (optional<uint8_t>), precisionHoldOvershootCount,
//     precisionHoldStabilizeCount, precisionHoldCooldownEnd (optional<MonotonicTime>), activeTier,
//     isApplyingThreshold;
//   calls: logEvent(text); forceSmartSystemMode(); supportsSmartSystemMode() (macOS's own limit
//     can be followed: macOS 26.4 or later on Apple silicon); monotonicNow(); wallNow();
//     rebuildState() (the record rebuilt with no new reading, pushed to the clients);
//     smcActuationAttempt(shouldCharge, attempt, delay); reCheckHardwareOverrides();
//     releaseDischargeAssertion(); runCalibrationStep(); readOverrideInfo() (.reason, .isActive);
//     readBattlimit() (optional<int>); activatePrecisionHold(); deactivatePrecisionHold();
//     activeChargePlan() (optional<TravelChargePlan>); markCharging(plan); calendarOverrideLimit()
//     (optional<double>); notices() with the notice senders used below.

enum class SailingState { idle, paused };

inline QString rawValue(SailingState state) {
    return state == SailingState::paused ? QStringLiteral("paused") : QStringLiteral("idle");
}
inline std::optional<SailingState> sailingStateFromRawValue(QStringView text) {
    if (text == u"idle")
        return SailingState::idle;
    if (text == u"paused")
        return SailingState::paused;
    return std::nullopt;
}

namespace tier {

inline const QString kThermal = QStringLiteral("Tier 0: Thermal");
inline const QString kForceDischarge = QStringLiteral("Tier 1b: Force Discharge");
inline const QString kSailing = QStringLiteral("Tier 1c: Sailing");
inline const QString kCalibration = QStringLiteral("Tier 1a: Calibration");
inline const QString kTempOverride = QStringLiteral("Tier 1d: Temp Override");
inline const QString kStorage = QStringLiteral("Tier 1e: Storage");
inline const QString kSmartContext = QStringLiteral("Tier 2: Smart Context");
inline const QString kDefault = QStringLiteral("Tier 4: Default");

inline const QString kOnBattery = QStringLiteral("Battery");
inline const QString kOnMains = QStringLiteral("AC");

inline bool isHot(const QString& thermalState) {
    return thermalState == u"Serious" || thermalState == u"Critical";
}

// The unified-logging channel of the tier changes (they stay out of the service log file).
inline const platform::Logger& thresholdLogger() {
    static const platform::Logger logger(QStringLiteral("ThresholdEngine"), QStringLiteral("app.brenmoralix.daemon"));
    return logger;
}

template <class Service> ChargeModes chargeModes(const Service& s) {
    ChargeModes modes;
    modes.customChargeLimit = s.customChargeLimit;
    modes.isTemporaryOverride = s.isTemporaryOverride;
    modes.calibrationPhase = s.calibrationPhase;
    modes.calibrationSavedLimit = s.calibrationSavedLimit;
    modes.isDischargeActive = s.isDischargeActive;
    modes.dischargeTarget = s.dischargeTarget;
    modes.isStorageModeEnabled = s.isStorageModeEnabled;
    modes.isSailingModeActive = s.isSailingModeActive;
    modes.isPrecisionHoldActive = s.isPrecisionHoldActive;
    modes.cachedNativeLimit = s.cachedNativeLimit;
    modes.isAppleRecommendedMode = s.isAppleRecommendedMode;
    modes.forceSmartSystemMode = s.forceSmartSystemMode();
    return modes;
}

template <class Service> void setTier(Service& s, const QString& name) {
    if (name == s.activeTier)
        return;
    const QString previous = s.activeTier;
    s.activeTier = name;
    thresholdLogger().info(QStringLiteral("[TIER CHANGE] %1 → %2 | SoC: %3%")
                               .arg(previous, name, QString::number(s.batteryState.percentage, 'f', 1)));
}

// The gate in front of the SMC: an implausible reading never reaches the hardware, and charging
// cannot be switched on without mains power.
template <class Service> void performHardwareActuation(Service& s, bool shouldCharge) {
    const double percentage = s.batteryState.percentage;
    if (!(percentage >= 1 && percentage <= 100)) {
        s.logEvent(QStringLiteral("❌ Hardware safety guard: percentage %1% is abnormal. Aborting.")
                       .arg(decimalText(percentage)));
        return;
    }
    if (shouldCharge && s.batteryState.powerSource == kOnBattery) {
        s.logEvent(QStringLiteral("[HARDWARE] Skipping charge actuation — no AC power connected."));
        return;
    }
    s.smcActuationAttempt(shouldCharge, 1, 0.2);
    s.reCheckHardwareOverrides();
}

template <class Service> void applyThresholdLogic(Service& s);

namespace detail {

template <class Service> class Pass {
public:
    explicit Pass(Service& s) : s_(s) {}

    // Runs the tiers in order; true when the pass asks for one more full pass at once.
    bool run() {
        if (thermal())
            return false;
        overrideGuard();
        limitExplanation();
        if (s_.isDischargeActive)
            return forceDischarge();
        if (s_.isSailingModeActive) {
            sailing();
            return false;
        }
        if (s_.calibrationPhase != CalibrationPhase::idle) {
            setTier(s_, kCalibration);
            s_.runCalibrationStep();
            return false;
        }
        if (s_.isTemporaryOverride)
            return temporaryOverride();
        if (s_.isStorageModeEnabled) {
            storage();
            return false;
        }
        precisionHoldDecision();
        if (s_.smartContextEnabled && smartContext())
            return false;
        defaultLimit();
        lowBattery();
        return false;
    }

private:
    // Read anew at every use: a rebuild inside the pass replaces the record.
    double pct() const { return s_.batteryState.percentage; }
    bool charging() const { return s_.batteryState.isCharging; }
    const QString& source() const { return s_.batteryState.powerSource; }
    double limit() const { return s_.customChargeLimit; }
    void chargeOn() { performHardwareActuation(s_, true); }
    void chargeOff() { performHardwareActuation(s_, false); }
    void log(const QString& line) { s_.logEvent(line); }
    static QString whole(double value) { return QString::number(wholePercent(value)); }

    bool thermal() {
        const QString thermalState = s_.batteryState.thermalState;
        if (isHot(thermalState)) {
            setTier(s_, kThermal);
            if (charging()) {
                log(QStringLiteral("Thermal protection triggered. Pausing charging."));
                chargeOff();
                if (s_.notifyOnHeat)
                    s_.notices().sendThermalNotice();
            }
            if (isCalibrationRunning(s_.calibrationPhase) && !s_.calibrationThermalPausedNotified) {
                log(QStringLiteral("[CALIBRATION] Paused due to thermal state: %1.").arg(thermalState));
                s_.notices().sendCalibrationThermalPauseNotice(thermalState);
                s_.calibrationThermalPausedNotified = true;
            }
            return true;
        }
        if (s_.calibrationThermalPausedNotified) {
            s_.calibrationThermalPausedNotified = false;
            log(QStringLiteral("[CALIBRATION] Thermal state normal — resuming."));
        }
        return false;
    }

    // Watches for macOS charging past the limit in force. It compares with the effective limit, so
    // a top-up to 100 % or a calibration's charge phase is not mistaken for an override.
    void overrideGuard() {
        const double guarded = effectiveHardwareChargeLimit(chargeModes(s_));
        if (charging() && pct() > guarded + 1 && !s_.calibrationGuardFired) {
            s_.calibrationGuardFired = true;
            const auto info = s_.readOverrideInfo();
            const QString reason =
                info.isActive ? info.reason : QStringLiteral("macOS temporarily overrode the charge limit");
            s_.batteryState.chargeOverrideReason = reason;
            s_.notices().sendCalibrationOverrideAlert(static_cast<int>(guarded), reason);
            log(QStringLiteral("[OVERRIDE GUARD] Charging beyond %1% — %2").arg(whole(guarded), reason));
            s_.rebuildState();
        } else if (!(charging() && pct() > guarded) && s_.calibrationGuardFired) {
            s_.calibrationGuardFired = false;
            s_.batteryState.chargeOverrideReason.clear();
            s_.rebuildState();
        }
    }

    void limitExplanation() {
        const ChargeModes modes = chargeModes(s_);
        const std::int64_t effective = effectiveHardwareChargeLimit(modes);
        const std::int64_t userLimit = wholePercent(limit());
        if (charging())
            return;
        if (effective < userLimit) {
            QString text;
            if (s_.isDischargeActive)
                text = QStringLiteral("Holding at %1% — discharge in progress").arg(effective);
            else if (s_.calibrationPhase == CalibrationPhase::dischargingToLow)
                text = QStringLiteral("Calibration discharging");
            else if (s_.isStorageModeEnabled)
                text = QStringLiteral("Storage mode (50%)");
            else if (s_.isPrecisionHoldActive)
                text = QStringLiteral("Precision hold active");
            else
                text = QStringLiteral("Holding at %1%").arg(effective);
            if (s_.batteryState.chargeOverrideReason != text) {
                s_.batteryState.chargeOverrideReason = text;
                s_.rebuildState();
            }
        } else if (!s_.calibrationGuardFired && !s_.batteryState.chargeOverrideReason.isEmpty()) {
            s_.batteryState.chargeOverrideReason.clear();
            s_.rebuildState();
        }
    }

    bool forceDischarge() {
        setTier(s_, kForceDischarge);
        const double target = s_.dischargeTarget;
        if (pct() > target) {
            log(QStringLiteral("[DISCHARGE] In progress: SoC %1%, target %2%").arg(whole(pct()), whole(target)));
            if (charging())
                chargeOff();
            return false;
        }
        s_.releaseDischargeAssertion();
        s_.isDischargeActive = false;
        s_.dischargeStartTime.reset();
        log(QStringLiteral("[DISCHARGE] Target %1% reached at SoC %2%. Resuming normal logic.")
                .arg(whole(target), whole(pct())));
        s_.notices().sendDischargeCompleteNotice(static_cast<int>(wholePercent(target)));
        return true;
    }

    void sailing() {
        setTier(s_, kSailing);
        using State = SailingState;
        const double floor = s_.sailingLimit - s_.sailingHysteresis;
        if (s_.sailingState == State::paused) {
            if (pct() < floor) {
                s_.sailingState = State::idle;
                log(QStringLiteral("[SAILING] Resumed charging at SoC %1% (below %2% threshold)")
                        .arg(whole(pct()), whole(floor)));
                chargeOn();
            } else if (charging()) {
                chargeOff();
            }
            return;
        }
        if (pct() >= s_.sailingLimit) {
            s_.sailingState = State::paused;
            log(QStringLiteral("[SAILING] Paused charging at %1%, will resume when SoC drops to %2%")
                    .arg(whole(pct()), whole(floor)));
            chargeOff();
        } else if (!charging() && pct() < floor) {
            chargeOn();
        }
    }

    bool temporaryOverride() {
        setTier(s_, kTempOverride);
        if (pct() >= 100) {
            s_.isTemporaryOverride = false;
            log(QStringLiteral("Temporary override completed."));
            s_.notices().sendOverrideCompleteNotice();
            return true;
        }
        if (!charging())
            chargeOn();
        return false;
    }

    void storage() {
        setTier(s_, kStorage);
        if (pct() >= kStorageLimit) {
            if (charging())
                log(QStringLiteral("[STORAGE MODE] 50% reached. Stopping charging."));
            if (source() == kOnMains)
                chargeOff();
        } else if (!charging() && source() == kOnMains) {
            log(QStringLiteral("[STORAGE MODE] Under 50%. Charging to target."));
            chargeOn();
        }
    }

    void precisionHoldDecision() {
        if (!s_.supportsSmartSystemMode() || s_.forceAdvancedControl || limit() < 80 ||
            s_.calibrationPhase != CalibrationPhase::idle || s_.isDischargeActive || s_.isStorageModeEnabled ||
            s_.isSailingModeActive)
            return;
        const std::optional<int> read = s_.readBattlimit();
        const std::optional<std::uint8_t> native = read && *read >= 0 && *read <= 255
                                                       ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*read))
                                                       : std::nullopt;
        s_.cachedNativeLimit = native;
        if (!native)
            return;
        if (wholePercent(limit()) > *native && !s_.isPrecisionHoldActive) {
            log(QStringLiteral("[GUARD] Ignoring stale native limit %1% (user wants %2% — no override active)")
                    .arg(*native)
                    .arg(wholePercent(limit())));
            s_.cachedNativeLimit.reset();
            return;
        }
        if (pct() >= *native + 2 && charging()) {
            s_.precisionHoldStabilizeCount = 0;
            s_.precisionHoldOvershootCount += 1;
            const bool coolingDown = s_.precisionHoldCooldownEnd && !(s_.monotonicNow() > *s_.precisionHoldCooldownEnd);
            if (s_.precisionHoldOvershootCount >= 2 && !s_.isPrecisionHoldActive && !coolingDown)
                s_.activatePrecisionHold();
        } else if (pct() <= *native + 1 && !charging() && s_.isPrecisionHoldActive) {
            s_.precisionHoldOvershootCount = 0;
            s_.precisionHoldStabilizeCount += 1;
            if (s_.precisionHoldStabilizeCount >= 2)
                s_.deactivatePrecisionHold();
        } else {
            s_.precisionHoldOvershootCount = 0;
            s_.precisionHoldStabilizeCount = 0;
        }
    }

    // True when a travel plan or a calendar rule decided.
    bool smartContext() {
        setTier(s_, kSmartContext);
        if (const auto plan = s_.activeChargePlan(); plan && s_.wallNow() >= plan->targetChargeStartDate) {
            if (pct() < 100) {
                log(QStringLiteral("[TRAVEL] Precision charge window open for \"%1\".").arg(plan->eventTitle));
                chargeOn();
                s_.markCharging(*plan);
            }
            return true;
        }
        if (const auto override = s_.calendarOverrideLimit(); override && pct() < *override) {
            log(QStringLiteral("[SMART CONTEXT] Custom calendar rule override: %1%.").arg(whole(*override)));
            chargeOn();
            return true;
        }
        return false;
    }

    void defaultLimit() {
        setTier(s_, kDefault);
        const ChargingStrategy strategy = chargingStrategy(chargeModes(s_));
        if (strategy != ChargingStrategy::hardware && strategy != ChargingStrategy::smartSystem)
            return;
        const double lowerThreshold = limit() - s_.customHysteresis;
        if (pct() >= limit()) {
            if (charging()) {
                log(QStringLiteral("Upper threshold (%1%) reached. Stopping charging.").arg(decimalText(limit())));
                if (s_.notifyOnLimit)
                    s_.notices().sendChargingPausedNotice();
            }
            chargeOff();
        } else if (pct() < lowerThreshold) {
            if (strategy == ChargingStrategy::hardware) {
                if (charging())
                    return;
                log(QStringLiteral("Hysteresis threshold (%1%) reached. Resuming charging.")
                        .arg(decimalText(lowerThreshold)));
                const bool onMains = source() != kOnBattery;
                chargeOn();
                // On battery the actuation is refused, so there is nothing to announce.
                if (s_.notifyOnLimit && onMains)
                    s_.notices().sendChargingResumedNotice();
            } else {
                if (!charging() && source() == kOnMains)
                    log(QStringLiteral("Lower threshold reached. Resuming charging."));
                chargeOn();
            }
        }
    }

    void lowBattery() {
        const double low = s_.lowBatteryLimit;
        if (pct() > low && pct() <= low + 5 && !s_.hasNotifiedLowBatteryApproaching && !charging()) {
            s_.hasNotifiedLowBatteryApproaching = true;
            s_.notices().sendApproachingLowBatteryNotice(static_cast<int>(wholePercent(pct())),
                                                         static_cast<int>(wholePercent(low)));
        }
        if (pct() <= low && !charging()) {
            const std::int64_t step = wholePercent(pct()) / 5 * 5;
            if (step != s_.lastLowBatteryNotifiedTier) {
                s_.lastLowBatteryNotifiedTier = step;
                const bool smartSystem = chargingStrategy(chargeModes(s_)) == ChargingStrategy::smartSystem;
                log(QStringLiteral("[LOW BATTERY] %1% reached in %2 — forcing charge override.")
                        .arg(whole(low),
                             smartSystem ? QStringLiteral("Smart System Mode") : QStringLiteral("Hardware Mode")));
                chargeOn();
                s_.notices().sendLowBatteryNotice(static_cast<int>(wholePercent(low)),
                                                  static_cast<int>(wholePercent(pct())));
            }
        }
        if (charging() || pct() > low + 5)
            s_.lastLowBatteryNotifiedTier.reset();
        if (charging() || pct() > low + 10)
            s_.hasNotifiedLowBatteryApproaching = false;
    }

    Service& s_;
};

} // namespace detail

// One pass of the engine. A nested call (from the record rebuild the pass itself asks for)
// returns at once; the running pass finishes with the rebuilt record.
template <class Service> void applyThresholdLogic(Service& s) {
    bool again = true;
    while (again) {
        if (s.isApplyingThreshold)
            return;
        s.isApplyingThreshold = true;
        struct Release {
            Service& s;
            ~Release() { s.isApplyingThreshold = false; }
        } release{s};
        again = detail::Pass<Service>(s).run();
    }
}

} // namespace tier
