/*
 * Pins the raw strings, labels and numbers of the model's enums, the text for a battery time, and
 * the decision on the kind of machine. The enum and time tests compare tables row by row with the
 * functions under test. The machine test differs: its result is fixed for the process, so it needs
 * the flag to be undecided when it starts.
 */
#include "core/model/ModelEnums.h"
#include "core/model/AppleSiliconMac.h"

#include "platform/sysinfo/ProfileSystemInfo.h"

#include <gtest/gtest.h>

TEST(ModelEnums, RawValuesAreExactAndCaseSensitive) {
    EXPECT_EQ(chargingStateFromRawValue(u"Charging"), ChargingState::charging);
    EXPECT_EQ(chargingStateFromRawValue(u"Idle"), ChargingState::idle);
    EXPECT_EQ(chargingStateFromRawValue(u"charging"), std::nullopt);

    const char* bands[] = {"tight", "balanced", "wide", "custom"};
    // Matching by index also pins the order of kAllSailingBandModes, so reordering that array
    // fails here even when the parser is right.
    for (std::size_t index = 0; index < std::size(bands); ++index)
        EXPECT_EQ(sailingBandModeFromRawValue(QString::fromLatin1(bands[index])), kAllSailingBandModes[index]);
    // The parser takes raw values, not the labels the picker shows.
    EXPECT_EQ(sailingBandModeFromRawValue(u"Standard (4%)"), std::nullopt);
    EXPECT_EQ(sailingBandModeFromRawValue(u"Tight"), std::nullopt);

    const char* profiles[] = {"longevity", "balanced", "travel", "storage", "custom"};
    for (std::size_t index = 0; index < std::size(profiles); ++index)
        EXPECT_EQ(chargeProfileFromRawValue(QString::fromLatin1(profiles[index])), kAllChargeProfiles[index]);
    EXPECT_EQ(chargeProfileFromRawValue(u"Longevity"), std::nullopt);
    EXPECT_EQ(chargeProfileFromRawValue(u""), std::nullopt);
}

TEST(ModelEnums, SailingBandsTable) {
    struct Case {
        SailingBandMode mode;
        const char* label;
        // Empty for custom, whose band is not fixed by the mode.
        std::optional<double> preset;
    };
    const Case cases[] = {{SailingBandMode::tight, "Tight (2%)", 2.0},
                          {SailingBandMode::balanced, "Standard (4%)", 4.0},
                          {SailingBandMode::wide, "Relaxed (8%)", 8.0},
                          {SailingBandMode::custom, "Custom", std::nullopt}};
    for (const Case& c : cases) {
        EXPECT_EQ(sailingBand::label(c.mode), QString::fromUtf8(c.label));
        EXPECT_EQ(sailingBand::presetHysteresis(c.mode), c.preset) << c.label;
        EXPECT_FALSE(sailingBand::description(c.mode).isEmpty());
    }
}

TEST(ModelEnums, ChargeProfilesTable) {
    struct Case {
        ChargeProfile profile;
        std::optional<double> limit;
        const char* title;
        const char* subtitle;
        const char* image;
    };
    // A subtitle with a percentage repeats the limit as text, so changing 80.0 means changing the
    // 80% beside it. The middle dot is beyond ASCII, which is why the texts are read with
    // fromUtf8.
    const Case cases[] = {
        {ChargeProfile::longevity, 80.0, "Longevity", "80% \u00B7 max lifespan", "leaf.fill"},
        {ChargeProfile::balanced, 90.0, "Balanced", "90% \u00B7 daily balance", "scalemass.fill"},
        {ChargeProfile::travel, 100.0, "Travel", "100% \u00B7 max runtime", "airplane"},
        {ChargeProfile::storage, 50.0, "Storage", "50% \u00B7 long-term storage", "box.truck.fill"},
        {ChargeProfile::custom, std::nullopt, "Custom", "Set your own limit", "slider.horizontal.3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chargeProfile::limit(c.profile), c.limit) << c.title;
        EXPECT_EQ(chargeProfile::title(c.profile), QString::fromUtf8(c.title));
        EXPECT_EQ(chargeProfile::subtitle(c.profile), QString::fromUtf8(c.subtitle));
        EXPECT_EQ(chargeProfile::systemImage(c.profile), QString::fromUtf8(c.image));
    }
}

TEST(ModelEnums, BatteryTimeFormatting) {
    // Zero and negative minutes both give a dash. A part that is zero is left out: 60 gives 1h,
    // not 1h0m. 605 is 10 times 60 plus 5, so 10h5m.
    const std::pair<qint64, const char*> cases[] = {{-1, "\u2014"}, {0, "\u2014"}, {1, "1m"},
                                                    {59, "59m"},    {60, "1h"},    {61, "1h1m"},
                                                    {120, "2h"},    {125, "2h5m"}, {605, "10h5m"}};
    for (const auto& [minutes, text] : cases)
        EXPECT_EQ(formattedAsBatteryTime(minutes), QString::fromUtf8(text)) << minutes;
}

// The only test of this program that reads the flag, so that it is still undecided here.
TEST(AppleSiliconMac, DecidedOnceFromTheInstalledMachine) {
    setAppleSiliconMachine(std::make_shared<platform::ProfileSystemInfo>(platform::MachineProfile{}));
    // Reading before the second install matters: by this point, at the latest, the default profile
    // has decided the answer.
    EXPECT_TRUE(isAppleSiliconMac());
    // Fixed for the process: a later machine changes nothing.
    platform::MachineProfile intel;
    // The flag is what sets this profile apart from the default one, so an unchanged answer below
    // shows that the second machine was not consulted.
    intel.appleSiliconFlag = 0;
    setAppleSiliconMachine(std::make_shared<platform::ProfileSystemInfo>(intel));
    EXPECT_TRUE(isAppleSiliconMac());
}
