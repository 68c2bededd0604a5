/*
 * Derives the charging strategy, the limit byte with its log text, and the macOS override
 * decisions from one snapshot of the modes. The functions keep no state, so their answers agree
 * with each other only when they are given the same snapshot. Strategy and limit are picked by
 * ordered tests where the first match wins, so moving a test changes which mode prevails.
 * Percentages stay doubles until wholePercent and limitByte cut them down.
 */
#include "BrenmoralixDaemon/control/ChargePolicy.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <iterator>

QString rawValue(ChargingStrategy strategy) {
    switch (strategy) {
    case ChargingStrategy::smartSystem:
        return QStringLiteral("smartSystem");
    case ChargingStrategy::hardware:
        return QStringLiteral("hardware");
    case ChargingStrategy::precisionHold:
        return QStringLiteral("precisionHold");
    case ChargingStrategy::calibration:
        return QStringLiteral("calibration");
    case ChargingStrategy::modeOverride:
        return QStringLiteral("modeOverride");
    }
    // Reached only by a value outside the enumerators; without a default case, a compiler can warn
    // when a new strategy is not handled.
    return {};
}

bool isCalibrationRunning(CalibrationPhase phase) {
    return phase != CalibrationPhase::idle && phase != CalibrationPhase::completed;
}

bool isCalibrationUnderway(CalibrationPhase phase) {
    return phase != CalibrationPhase::idle;
}

bool isCalibrationChargingPhase(CalibrationPhase phase) {
    return phase == CalibrationPhase::chargingToFullFirst || phase == CalibrationPhase::chargingToFullSecond ||
           phase == CalibrationPhase::restingAtFull;
}

double userChargeLimit(const ChargeModes& modes) {
    return isCalibrationUnderway(modes.calibrationPhase) ? modes.calibrationSavedLimit : modes.customChargeLimit;
}

ChargingStrategy chargingStrategy(const ChargeModes& modes) {
    // Any phase but idle belongs to the calibration cycle, completed included: it still has the
    // saved limit to restore.
    if (modes.calibrationPhase != CalibrationPhase::idle)
        return ChargingStrategy::calibration;
    // Sailing changes the strategy here but has no branch in effectiveHardwareChargeLimit, so by
    // itself it leaves the limit byte alone.
    if (modes.isDischargeActive || modes.isStorageModeEnabled || modes.isSailingModeActive)
        return ChargingStrategy::modeOverride;
    if (modes.isPrecisionHoldActive)
        return ChargingStrategy::precisionHold;
    if (modes.forceSmartSystemMode)
        return ChargingStrategy::smartSystem;
    return ChargingStrategy::hardware;
}

std::int64_t wholePercent(double value) {
    // Converting NaN or an out-of-range double to an integer is undefined, so non-finite input
    // becomes 0 and the rest is clamped before the cast.
    if (!std::isfinite(value))
        return 0;
    return static_cast<std::int64_t>(std::trunc(std::clamp(value, -1e15, 1e15)));
}

namespace {

// Converts a percentage that is already known to lie within 0...255.
std::uint8_t limitByte(double value) {
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(wholePercent(value), 0, 255));
}

} // namespace

std::uint8_t effectiveHardwareChargeLimit(const ChargeModes& modes) {
    // Charging to full outranks the other modes: with storage on and a travel window open the
    // result is 100, not 50.
    if (modes.isTemporaryOverride || modes.isTravelChargeWindowOpen)
        return 100;
    if (isCalibrationChargingPhase(modes.calibrationPhase))
        return 100;
    // While discharging, the limit stays at the saved one rather than the low level the run is
    // heading for.
    if (modes.calibrationPhase == CalibrationPhase::dischargingToLow)
        return limitByte(modes.calibrationSavedLimit);
    if (modes.isDischargeActive)
        return limitByte(modes.dischargeTarget);
    if (modes.isStorageModeEnabled)
        return limitByte(kStorageLimit);
    // Without a cached limit the hold falls through to the user's own limit.
    if (modes.isPrecisionHoldActive && modes.cachedNativeLimit)
        return *modes.cachedNativeLimit;
    // Only this branch applies the 20 to 100 range: 10 gives 20, and 79.9 gives 79.
    return limitByte(std::clamp(modes.customChargeLimit, 20.0, 100.0));
}

QString effectiveHardwareChargeLimitFlags(const ChargeModes& modes) {
    QStringList flags;
    if (modes.isTemporaryOverride)
        flags << QStringLiteral("tmpOvrd");
    if (modes.isTravelChargeWindowOpen)
        flags << QStringLiteral("travel");
    if (isCalibrationRunning(modes.calibrationPhase))
        flags << QStringLiteral("cal:") + rawValue(modes.calibrationPhase);
    // Flags are gathered independently, so with discharge and storage both on both appear, though
    // only the discharge target sets the limit.
    if (modes.isDischargeActive)
        flags << QStringLiteral("discharge→") + decimalText(modes.dischargeTarget);
    if (modes.isStorageModeEnabled)
        flags << QStringLiteral("storage");
    if (modes.isPrecisionHoldActive)
        flags << QStringLiteral("precHold(cached=%1)")
                     .arg(modes.cachedNativeLimit ? QString::number(*modes.cachedNativeLimit) : QStringLiteral("nil"));
    flags << QStringLiteral("user=%1%").arg(wholePercent(modes.customChargeLimit));
    return flags.join(u' ');
}

bool needsHardwareOverrideDisabled(const ChargeModes& modes) {
    if (modes.isPrecisionHoldActive)
        return true;
    // A completed calibration does not count here, although chargingStrategy still reports
    // calibration for it.
    const bool modeInForce = modes.isSailingModeActive || isCalibrationRunning(modes.calibrationPhase) ||
                             modes.isDischargeActive || modes.isStorageModeEnabled;
    if (modes.forceSmartSystemMode)
        return modeInForce;
    // In the recommended mode a limit of 80 is enough to answer true, while 100 needs one of the
    // modes above.
    return (modes.isAppleRecommendedMode && modes.customChargeLimit < 100) || modeInForce;
}

bool nativeLimitLeads(const ChargeModes& modes, bool supportsSmartSystemMode, bool forceAdvancedControl) {
    return supportsSmartSystemMode && !forceAdvancedControl && modes.customChargeLimit >= 80 &&
           modes.calibrationPhase == CalibrationPhase::idle && !modes.isDischargeActive &&
           !modes.isStorageModeEnabled && !modes.isSailingModeActive;
}

bool isSmartSystemModeActive(const ChargeModes& modes, bool supportsSmartSystemMode, bool forceAdvancedControl) {
    return modes.forceSmartSystemMode || nativeLimitLeads(modes, supportsSmartSystemMode, forceAdvancedControl);
}
