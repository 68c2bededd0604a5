/*
 * Checks how a set of charge modes turns into a hardware limit, a text of the active flags, a
 * strategy and a decision on hardware overrides. A table supplies one change to the default modes
 * per row, and a single loop asks the four policy functions about the same modes, so a row shows
 * whether their answers fit together. The rows with two modes set fix which one wins. Two smaller
 * tests pin the number helpers, where rounding and NaN matter.
 */
#include "BrenmoralixDaemon/control/ChargePolicy.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

struct ModesCase {
    const char* name;
    // Edits a default-constructed ChargeModes, so a row states just what differs from the
    // defaults.
    std::function<void(ChargeModes&)> setup;
    int effectiveLimit;
    // Shows the user's limit before it is held in range: a limit of 15 gives an effective 20 but
    // still reads "user=15%", while 85.9 reads "user=85%".
    QString flags;
    ChargingStrategy strategy;
    bool overridesOff;
};

TEST(ChargePolicy, EffectiveLimitFlagsStrategyAndOverrides) {
    const ModesCase cases[] = {
        {"default", [](ChargeModes&) {}, 80, "user=80%", ChargingStrategy::hardware, true},
        {"recommended switch off", [](ChargeModes& m) { m.isAppleRecommendedMode = false; }, 80, "user=80%",
         ChargingStrategy::hardware, false},
        {"limit 100 needs no override change", [](ChargeModes& m) { m.customChargeLimit = 100; }, 100, "user=100%",
         ChargingStrategy::hardware, false},
        {"a limit below range is held at 20", [](ChargeModes& m) { m.customChargeLimit = 15; }, 20, "user=15%",
         ChargingStrategy::hardware, true},
        {"fraction dropped", [](ChargeModes& m) { m.customChargeLimit = 85.9; }, 85, "user=85%",
         ChargingStrategy::hardware, true},
        {"override beats storage",
         [](ChargeModes& m) {
             // Both modes stay in the flags, but the override decides the limit: 100, not the 50
             // that storage gives alone.
             m.isTemporaryOverride = true;
             m.isStorageModeEnabled = true;
         },
         100, "tmpOvrd storage user=80%", ChargingStrategy::modeOverride, true},
        {"a travel plan's charge window charges to full", [](ChargeModes& m) { m.isTravelChargeWindowOpen = true; },
         100, "travel user=80%", ChargingStrategy::hardware, true},
        {"storage", [](ChargeModes& m) { m.isStorageModeEnabled = true; }, 50, "storage user=80%",
         ChargingStrategy::modeOverride, true},
        {"calibration charging", [](ChargeModes& m) { m.calibrationPhase = CalibrationPhase::restingAtFull; }, 100,
         "cal:restingAtFull user=80%", ChargingStrategy::calibration, true},
        {"calibration discharging",
         [](ChargeModes& m) {
             // While discharging, the saved limit of 75 replaces the user's 80; the restingAtFull
             // row above gives 100 instead.
             m.calibrationPhase = CalibrationPhase::dischargingToLow;
             m.calibrationSavedLimit = 75;
         },
         75, "cal:dischargingToLow user=80%", ChargingStrategy::calibration, true},
        {"discharge",
         [](ChargeModes& m) {
             m.isDischargeActive = true;
             m.dischargeTarget = 60;
         },
         60, "discharge→60.0 user=80%", ChargingStrategy::modeOverride, true},
        {"precision hold with a native limit",
         [](ChargeModes& m) {
             // The cached native limit of 85 wins over the user's 90. With none cached, the next
             // row falls back to the user's 80.
             m.isPrecisionHoldActive = true;
             m.cachedNativeLimit = 85;
             m.customChargeLimit = 90;
         },
         85, "precHold(cached=85) user=90%", ChargingStrategy::precisionHold, true},
        {"precision hold without one", [](ChargeModes& m) { m.isPrecisionHoldActive = true; }, 80,
         "precHold(cached=nil) user=80%", ChargingStrategy::precisionHold, true},
        {"smart system", [](ChargeModes& m) { m.forceSmartSystemMode = true; }, 80, "user=80%",
         ChargingStrategy::smartSystem, false},
        {"smart system with sailing",
         [](ChargeModes& m) {
             // Sailing outranks the smart system: the strategy becomes modeOverride and overrides
             // must be off, though limit and flags match the row above.
             m.forceSmartSystemMode = true;
             m.isSailingModeActive = true;
         },
         80, "user=80%", ChargingStrategy::modeOverride, true},
    };
    for (const ModesCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh modes for each row keep one setup from leaking into the next.
        ChargeModes modes;
        c.setup(modes);
        EXPECT_EQ(effectiveHardwareChargeLimit(modes), c.effectiveLimit);
        EXPECT_EQ(effectiveHardwareChargeLimitFlags(modes), c.flags);
        EXPECT_EQ(chargingStrategy(modes), c.strategy);
        EXPECT_EQ(needsHardwareOverrideDisabled(modes), c.overridesOff);
    }
}

TEST(ChargePolicy, DecimalTextIsTheShortestRoundTripWithAFraction) {
    EXPECT_EQ(decimalText(80), QStringLiteral("80.0"));
    EXPECT_EQ(decimalText(78.5), QStringLiteral("78.5"));
    EXPECT_EQ(decimalText(0.1), QStringLiteral("0.1"));
    EXPECT_EQ(decimalText(-2), QStringLiteral("-2.0"));
}

TEST(ChargePolicy, WholePercentDropsTheFraction) {
    EXPECT_EQ(wholePercent(79.99), 79);
    // Truncation goes towards zero; rounding down would give -1.
    EXPECT_EQ(wholePercent(-0.5), 0);
    // Converting NaN to an integer is undefined in C++, so this input needs a defined answer of
    // its own.
    EXPECT_EQ(wholePercent(std::numeric_limits<double>::quiet_NaN()), 0);
}

} // namespace
