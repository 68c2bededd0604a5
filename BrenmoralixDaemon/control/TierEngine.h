#pragma once

#include "BrenmoralixDaemon/adapters/NativeChargeLimitProvider.h"
#include "BrenmoralixDaemon/adapters/ServiceReaders.h"
#include "BrenmoralixDaemon/control/ChargePolicy.h"
#include "BrenmoralixDaemon/control/ChargeSettings.h"
#include "BrenmoralixDaemon/control/ModeStates.h"
#include "BrenmoralixDaemon/control/ReentryGuard.h"
#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/TravelChargePlan.h"
#include "platform/clock/Scheduler.h"
#include "platform/log/Logger.h"

#include <QString>
#include <QVarLengthArray>

#include <concepts>
#include <cstdint>
#include <optional>

// The decision core of the service: one pass looks at a snapshot of the state record and the
// modes in force, picks the first tier that applies and returns its decision: the tier, the state
// the pass leaves behind and, in order, the effects to carry out (log lines, notices, charging on
// or off, the record rebuilt, the steps of the features that own a mode).
namespace tier {

inline const QString kThermal = QStringLiteral("Tier 0: Thermal");
inline const QString kForceDischarge = QStringLiteral("Tier 1b: Force Discharge");
inline const QString kSailing = QStringLiteral("Tier 1c: Sailing");
inline const QString kCalibration = QStringLiteral("Tier 1a: Calibration");
inline const QString kTempOverride = QStringLiteral("Tier 1d: Temp Override");
inline const QString kStorage = QStringLiteral("Tier 1e: Storage");
inline const QString kSmartContext = QStringLiteral("Tier 2: Smart Context");
// The start of the record's explanation while a travel plan charges to full.
inline const QString kTravelReason = QStringLiteral("Charging to 100% for travel");
inline const QString kDefault = QStringLiteral("Tier 4: Default");

inline const QString kOnBattery = QStringLiteral("Battery");
inline const QString kOnMains = QStringLiteral("AC");

inline bool isHot(const QString& thermalState) {
    return thermalState == u"Serious" || thermalState == u"Critical";
}

// The unified-logging channel of the tier changes (they stay out of the service log file).
const platform::Logger& thresholdLogger();

// The pass's own bookkeeping, kept between passes by the charge control.
struct Memory {
    QString activeTier;
    std::optional<std::int64_t> lastLowBatteryNotifiedTier;
    bool hasNotifiedLowBatteryApproaching = false;
};

// What one pass reads, all of it read before the pass runs; the owners do not change while it
// decides. Only macOS's own limit and its override are asked for on the way, and only on the
// paths that need them: each read of the provider runs a tool.
struct Snapshot {
    const KXBatteryState& record;
    const ChargeSettings& settings;
    const DischargeSailingState& modes;
    const CalibrationStatus& calibration;
    const PrecisionHoldState& hold;
    const Memory& memory;
    NativeChargeLimitProvider& provider;
    platform::MonotonicTime monotonicNow{};
    platform::WallTime wallNow{};
    bool forceSmartSystemMode = false;
    // macOS's own limit can be followed: macOS 26.4 or later on Apple silicon.
    bool supportsSmartSystemMode = false;
    // Read only while smart context is on, the only time the pass follows them: the travel plan
    // whose charge window is open, and the limit a calendar rule asks for.
    std::optional<TravelChargePlan> activeChargePlan;
    std::optional<double> calendarOverrideLimit;
    // The record's reading was taken after the service's own last change (a charging switch it
    // wrote, a limit in force it lowered) was in force. A reading from before says what the
    // service found or had just asked to change, not what macOS does: the override guard and the
    // precision hold's overshoot count judge only a reading taken after.
    bool readingAfterOwnChange = true;

    bool travelChargeWindowOpen() const { return activeChargePlan.has_value(); }
};

// The modes that decide the effective limit, as the snapshot gives them.
inline ChargeModes chargeModes(const ChargeSettings& settings, const DischargeSailingState& modes,
                               const CalibrationStatus& calibration, const PrecisionHoldState& hold,
                               bool forceSmartSystemMode) {
    ChargeModes result;
    result.customChargeLimit = settings.customChargeLimit;
    result.isTemporaryOverride = settings.isTemporaryOverride;
    result.calibrationPhase = calibration.phase;
    result.calibrationSavedLimit = calibration.savedLimit;
    result.isDischargeActive = modes.isDischargeActive;
    result.dischargeTarget = modes.dischargeTarget;
    result.isStorageModeEnabled = settings.isStorageModeEnabled;
    result.isSailingModeActive = modes.isSailingModeActive;
    result.isPrecisionHoldActive = hold.isActive;
    result.cachedNativeLimit = hold.cachedNativeLimit;
    result.isAppleRecommendedMode = settings.isAppleRecommendedMode;
    result.forceSmartSystemMode = forceSmartSystemMode;
    return result;
}

struct Effect {
    enum class Kind {
        log,
        tierChanged, // the line for the tier-change channel
        actuate,     // charging on (`shouldCharge`) or off, through the safety gate
        notice,
        rebuildRecord, // the record rebuilt without a new reading and pushed
        calibrationStep,
        releaseDischargeAssertion,
        activatePrecisionHold,
        deactivatePrecisionHold,
        markCharging, // the decision's travel plan started charging
    };
    Kind kind = Kind::log;
    bool shouldCharge = false;
    Notice notice;
    QString text;
};

// The state a pass leaves behind, to be written back to its owners. The two texts are set only
// when the pass changed them.
struct Outcome {
    std::optional<QString> activeTier;
    std::optional<std::int64_t> lastLowBatteryNotifiedTier;
    bool hasNotifiedLowBatteryApproaching = false;
    SailingState sailingState = SailingState::idle;
    std::optional<QString> chargeOverrideReason;
    bool guardFired = false;
    bool thermalPausedNotified = false;
    bool temporaryOverrideEnded = false;
    bool dischargeTargetReached = false;
    std::optional<std::uint8_t> cachedNativeLimit;
    int overshootCount = 0;
    int stabilizeCount = 0;
};

struct Decision {
    Outcome state;
    QVarLengthArray<Effect, 8> effects;
    std::optional<TravelChargePlan> plan;
    // The pass asks for one more full pass at once (a discharge or a top-up just ended).
    bool again = false;
};

Decision decide(const Snapshot& snapshot);

// What carrying out a decision needs of the component that runs the pass (the charge control, or
// a test's recording stand-in). Main queue.
template <class H>
concept Host = requires(H& h, const H& ch, const Decision& decision, const QString& line, bool on,
                        const TravelChargePlan& plan) {
    { h.tierSnapshot() } -> std::same_as<Snapshot>;
    // True while a pass runs: a pass asked for from inside one (by the rebuild) returns at once.
    { h.passRunning() } -> std::same_as<bool&>;
    // Writes the pass's outcome back to the owners of the state.
    h.adopt(decision);
    { ch.record() } -> std::same_as<const KXBatteryState&>;
    h.logEvent(line);
    // One SMC actuation attempt, already past the gate; false when the SMC already holds it and
    // nothing was written.
    { h.smcActuationAttempt(on) } -> std::convertible_to<bool>;
    h.reCheckHardwareOverrides();
    { h.notices() } -> std::convertible_to<ServiceNotices&>;
    h.rebuildState();
    h.runCalibrationStep();
    h.releaseDischargeAssertion();
    h.activatePrecisionHold();
    h.deactivatePrecisionHold();
    h.markCharging(plan);
};

// The gate in front of the SMC: an implausible reading never reaches the hardware, and charging
// cannot be switched on without mains power.
inline bool actuationAllowed(const KXBatteryState& record, bool shouldCharge) {
    return record.percentage >= 1 && record.percentage <= 100 && !(shouldCharge && record.powerSource == kOnBattery);
}
// The log line of a refusal by the gate.
QString actuationRefusal(const KXBatteryState& record);

template <Host H> void performHardwareActuation(H& h, bool shouldCharge) {
    if (!actuationAllowed(h.record(), shouldCharge)) {
        h.logEvent(actuationRefusal(h.record()));
        return;
    }
    // macOS's overrides are looked at again after a write; while the SMC holds the decision already,
    // the enforcement tick's look and the one at wake suffice.
    if (h.smcActuationAttempt(shouldCharge))
        h.reCheckHardwareOverrides();
}

template <Host H> void carryOut(H& h, const Decision& decision) {
    h.adopt(decision);
    for (const Effect& effect : decision.effects) {
        switch (effect.kind) {
        case Effect::Kind::log:
            h.logEvent(effect.text);
            break;
        case Effect::Kind::tierChanged:
            thresholdLogger().info(effect.text);
            break;
        case Effect::Kind::actuate:
            performHardwareActuation(h, effect.shouldCharge);
            break;
        case Effect::Kind::notice:
            h.notices().send(effect.notice);
            break;
        case Effect::Kind::rebuildRecord:
            h.rebuildState();
            break;
        case Effect::Kind::calibrationStep:
            h.runCalibrationStep();
            break;
        case Effect::Kind::releaseDischargeAssertion:
            h.releaseDischargeAssertion();
            break;
        case Effect::Kind::activatePrecisionHold:
            h.activatePrecisionHold();
            break;
        case Effect::Kind::deactivatePrecisionHold:
            h.deactivatePrecisionHold();
            break;
        case Effect::Kind::markCharging:
            h.markCharging(*decision.plan);
            break;
        }
    }
}

// One pass of the engine: decide, write back, carry out; again at once when the decision asks. A
// pass asked for while one runs (from the record rebuild the pass itself asks for) returns at once.
template <Host H> void applyThresholdLogic(H& h) {
    bool again = true;
    while (again) {
        if (h.passRunning())
            return;
        const ReentryGuard running(h.passRunning());
        const Decision decision = decide(h.tierSnapshot());
        carryOut(h, decision);
        again = decision.again;
    }
}

} // namespace tier
