/*
 * Checks the settings page in two layers: the free functions that turn plain values into titles,
 * texts and ranges, and the page model that combines them with its inputs and the user's actions.
 * The function tests run tables of cases, where a row holds the arguments and the expected texts.
 * The model tests push a SettingsInputs through setInputs(), act as the user would, then read the
 * properties back or count emitted signals with QSignalSpy. No service or SMC is involved: a
 * request leaves the page as a signal, and the test supplies the answer itself.
 */
#include "Brenmoralix/frame/SettingsPageModel.h"

#include "core/model/ModelEnums.h"
#include "platform/symbols/SymbolTable.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QVariantMap>

namespace {

using namespace settingsPage;

// With Smart System Mode on, the value shown is macOS's own limit, or a dash while that is
// unknown; with it off, the native value is ignored, so native 90 and limit 80 show "80%".
// Fractions are cut, not rounded: 85.9 shows 85% and 79.9 shows 79%.
TEST(SettingsLimit, TitleValueRangeAndCaptionFollowSmartSystemMode) {
    const struct {
        bool ssm;
        std::optional<double> native;
        double limit;
        const char* title;
        const char* value;
        double from;
        bool outOfRange;
    } cases[] = {
        {true, std::nullopt, 80, "macOS Battery Limit", "—", 80, false},
        {true, 85.9, 80, "macOS Battery Limit", "85%", 80, false},
        {true, 90, 60, "macOS Battery Limit", "90%", 80, true},
        {false, 90, 80, "Maximum Charge Limit", "80%", 20, false},
        {false, std::nullopt, 20, "Maximum Charge Limit", "20%", 20, false},
        {false, std::nullopt, 79.9, "Maximum Charge Limit", "79%", 20, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thresholdTitle(c.ssm), QString::fromUtf8(c.title));
        EXPECT_EQ(thresholdValue(c.ssm, c.native, c.limit), QString::fromUtf8(c.value)) << c.limit;
        EXPECT_EQ(limitRange(c.ssm).from, c.from);
        EXPECT_EQ(limitRange(c.ssm).to, 100);
        // Judged by the app's own limit, not by the value shown: in the third case the page shows
        // macOS's 90%, yet the limit of 60 lies below the range's start of 80. A limit equal to
        // the start, 80 or 20, still counts as inside.
        EXPECT_EQ(limitOutOfRange(c.ssm, c.limit), c.outOfRange) << c.limit;
    }
    EXPECT_EQ(thresholdCaption(false), QStringLiteral("Lower limits (e.g., 80%) significantly extend chemical "
                                                      "longevity. Use 20–50% for long-term storage."));
    EXPECT_EQ(thresholdCaption(true), QStringLiteral("Synced with System Settings → Battery → Charge Limit. Supports "
                                                     "80–100% in 1% increments."));
    // Both flags must be set; either one alone keeps the button hidden.
    EXPECT_TRUE(showsEmergencyStop(true, true));
    EXPECT_FALSE(showsEmergencyStop(true, false));
    EXPECT_FALSE(showsEmergencyStop(false, true));
    // macOS's limit starts at 80, so 60 is raised to it, while 92 is already in range and passes
    // unchanged.
    EXPECT_EQ(nativeLimitFor(60), 80);
    EXPECT_EQ(nativeLimitFor(92), 92);
}

// Only exactly 2, 4 and 8 name a preset; values between or beyond them, such as 2.5, 5 and 10, are
// custom. An explicit choice of custom wins over a matching value, which is why 8 appears twice
// with different modes.
TEST(SettingsSailing, TheModeIsDerivedFromTheHysteresis) {
    const struct {
        double hysteresis;
        bool customChosen;
        SailingBandMode mode;
    } cases[] = {
        {2, false, SailingBandMode::tight},   {4, false, SailingBandMode::balanced},
        {8, false, SailingBandMode::wide},    {2.5, false, SailingBandMode::custom},
        {5, false, SailingBandMode::custom},  {8, true, SailingBandMode::custom},
        {10, false, SailingBandMode::custom},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sailingModeFor(c.hysteresis, c.customChosen), static_cast<int>(c.mode)) << c.hysteresis;

    const char* labels[] = {"Tight (2%)", "Standard (4%)", "Relaxed (8%)", "Custom"};
    // Fatal on purpose: the loop and the index below would read past the end of a shorter list.
    ASSERT_EQ(sailingChoices().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(sailingChoices()[i].label, QString::fromLatin1(labels[i]));
    EXPECT_EQ(sailingChoices()[2].explanation, QStringLiteral("8% below limit. Fewest charge cycles, largest swing."));
    // The resume point is the limit minus the buffer with its fraction cut: 80 - 2.5 = 77.5 reads
    // 77%. The custom band's own line keeps the fraction.
    EXPECT_EQ(bufferLine(80, 2.5), QStringLiteral("Charging resumes when battery drops to 77%"));
    EXPECT_EQ(customBandLine(2.5), QStringLiteral("2.5% buffer below charge limit"));
}

TEST(SettingsProfiles, FourPresetRowsWithTheirSymbols) {
    const struct {
        ChargeProfile profile;
        const char* title;
        const char* subtitle;
    } expected[] = {
        {ChargeProfile::longevity, "Longevity Mode", "80% charge limit for maximum battery lifespan"},
        {ChargeProfile::balanced, "Balanced Mode", "90% charge limit for daily use balance"},
        {ChargeProfile::travel, "Travel Mode", "100% charge limit for maximum runtime"},
        {ChargeProfile::storage, "Storage Mode", "50% charge limit for long-term storage"},
    };
    // The order of the rows is part of the expectation, as they are compared by index; the size is
    // settled first so that no index runs out of range.
    ASSERT_EQ(profileRows().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(profileRows()[i].profile, static_cast<int>(expected[i].profile));
        EXPECT_EQ(profileRows()[i].title, QString::fromLatin1(expected[i].title));
        EXPECT_EQ(profileRows()[i].subtitle, QString::fromLatin1(expected[i].subtitle));
        // An icon is only a name, so a misspelt one would still compile; looking it up shows that
        // the symbol table has a glyph for it.
        EXPECT_TRUE(platform::symbols::glyph(profileRows()[i].icon)) << profileRows()[i].icon.toStdString();
    }
}

TEST(SettingsLowBattery, TextsUseTheWholeThreshold) {
    EXPECT_EQ(lowBatteryValue(20), QStringLiteral("20%"));
    EXPECT_EQ(lowBatteryExplanation(20),
              QStringLiteral("If Brenmoralix has paused charging and battery drops to 20%, charging resumes "
                             "automatically."));
    // The warning comes 5 points above the whole threshold: 20 gives 25, and 5.7 is cut to 5 and
    // gives 10. Rounding 5.7 to 6 would show up in the second text.
    EXPECT_EQ(lowBatteryNotifyLine(20), QStringLiteral("Alert at 25% (warning) and every 5% below 20%."));
    EXPECT_EQ(lowBatteryNotifyLine(5.7), QStringLiteral("Alert at 10% (warning) and every 5% below 5%."));
}

// Without support the card is compact and has the same single line whatever the other flags say;
// "support withdrawn" still has active and conflict set to prove it. With support, the active flag
// picks the title, a conflict adds a second line after the first, and the forced mode decides
// whether the advanced card has a line at all.
TEST(SettingsNativeCard, FormsAndTextsInTheirOrder) {
    const struct {
        const char* name;
        bool supported, active, force, conflict;
        bool compact;
        const char* title;
        std::vector<const char*> lines;
    } cases[] = {
        {"fresh launch", false, false, true, false, true, "", {"Advanced Control Mode — direct SMC hardware control."}},
        {"support withdrawn",
         false,
         true,
         false,
         true,
         true,
         "",
         {"Advanced Control Mode — direct SMC hardware control."}},
        {"active",
         true,
         true,
         true,
         false,
         false,
         "Smart System Mode",
         {"Smart System Mode active — Brenmoralix syncs limits via pmset."}},
        {"active with conflict",
         true,
         true,
         false,
         true,
         false,
         "Smart System Mode",
         {"Smart System Mode active — Brenmoralix syncs limits via pmset.",
          "Limit conflict detected — macOS did not accept the written value."}},
        {"kept in advanced",
         true,
         false,
         true,
         false,
         false,
         "Advanced Control Mode",
         {"Advanced Control — toggle off to re-enable Smart System Mode."}},
        {"advanced by the service", true, false, false, false, false, "Advanced Control Mode", {}},
    };
    for (const auto& c : cases) {
        const NativeCard card = nativeCard(c.supported, c.active, c.force, c.conflict);
        EXPECT_EQ(card.compact, c.compact) << c.name;
        EXPECT_EQ(card.title, QString::fromUtf8(c.title)) << c.name;
        // Stops here on a different count, so the loop can index both lists. The last case expects
        // no lines and skips the loop.
        ASSERT_EQ(card.lines.size(), qsizetype(c.lines.size())) << c.name;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            // The lines are variants for the view. One that is not a map converts to an empty map,
            // whose missing text then fails the comparison.
            const QVariantMap line = card.lines[qsizetype(i)].toMap();
            EXPECT_EQ(line.value(QStringLiteral("text")).toString(), QString::fromUtf8(c.lines[i])) << c.name;
            EXPECT_TRUE(platform::symbols::glyph(line.value(QStringLiteral("icon")).toString())) << c.name;
        }
    }
    // The two calls differ only in the forced flag, so the subtitle tells a choice to stay in
    // advanced control from a mode that follows from the limit or a special mode.
    EXPECT_EQ(nativeCard(true, false, true, false).subtitle, QStringLiteral("Brenmoralix owns BCLM directly via SMC."));
    EXPECT_EQ(nativeCard(true, false, false, false).subtitle,
              QStringLiteral("Direct SMC hardware control — limit below 80% or a special mode is active."));
}

// Loading is reported as "checking" with no detail. After that, success shows the limit, and a
// failure shows its error or "Unknown error" when none was given, so a failed card is never left
// without a reason.
TEST(SettingsSmcHealth, CheckingConnectedAndFailedTexts) {
    const struct {
        bool loading, success;
        std::uint8_t limit;
        std::optional<QString> error;
        const char* kind;
        const char* title;
        const char* detail;
    } cases[] = {
        {true, false, 0, std::nullopt, "checking", "Checking SMC connection...", ""},
        {false, true, 80, std::nullopt, "connected", "SMC: Connected", "Charge limit: 80%"},
        {false, false, 0, QStringLiteral("Daemon unavailable"), "failed", "SMC: Not accessible", "Daemon unavailable"},
        {false, false, 0, std::nullopt, "failed", "SMC: Not accessible", "Unknown error"},
    };
    for (const auto& c : cases) {
        const SmcHealth health = smcHealth(c.loading, c.success, c.limit, c.error);
        EXPECT_EQ(health.kind, QString::fromLatin1(c.kind));
        EXPECT_EQ(health.title, QString::fromLatin1(c.title));
        EXPECT_EQ(health.detail, QString::fromLatin1(c.detail));
    }
    // An unknown version shows the same dash as an unknown macOS limit.
    EXPECT_EQ(versionText(std::nullopt), QStringLiteral("—"));
    EXPECT_EQ(versionText(QStringLiteral("1.4.2")), QStringLiteral("1.4.2"));
}

// Calibration disables everything, while Smart System Mode disables only the sailing controls.
// With Smart System Mode alone, the profile is therefore sent once, but the mode and the band not
// at all.
TEST(SettingsPage, EnablementFollowsCalibrationAndSmartSystemMode) {
    const struct {
        bool calibrating, ssm;
        bool controls, sailing;
    } cases[] = {
        {false, false, true, true},
        {true, false, false, false},
        {false, true, true, false},
        {true, true, false, false},
    };
    for (const auto& c : cases) {
        // A new page for each case, so that no choice or input carries over from the case before.
        SettingsPageModel page;
        SettingsInputs in;
        in.calibrating = c.calibrating;
        in.smartSystemModeActive = c.ssm;
        page.setInputs(in);
        EXPECT_EQ(page.controlsEnabled(), c.controls);
        EXPECT_EQ(page.sailingEnabled(), c.sailing);
        EXPECT_EQ(page.calibrationBanner(), c.calibrating);

        // Disabled controls send nothing: not the profile, the mode, nor the custom band.
        QSignalSpy profiles(&page, &SettingsPageModel::profileChosen);
        // The spies start after setInputs(), so they count only what the three user actions below
        // emit.
        QSignalSpy modes(&page, &SettingsPageModel::sailingModeChosen);
        QSignalSpy bands(&page, &SettingsPageModel::hysteresisEdited);
        page.chooseProfile(static_cast<int>(ChargeProfile::balanced));
        page.chooseSailingMode(static_cast<int>(SailingBandMode::custom));
        page.editHysteresis(3.5);
        EXPECT_EQ(profiles.count(), c.controls ? 1 : 0);
        EXPECT_EQ(modes.count(), c.sailing ? 1 : 0);
        EXPECT_EQ(bands.count(), c.sailing ? 1 : 0);
    }
}

TEST(SettingsPage, OnlyTheSlidersOwnEditsReachMacOSsLimitClamped) {
    SettingsPageModel page;
    QSignalSpy limits(&page, &SettingsPageModel::limitEdited);
    QSignalSpy native(&page, &SettingsPageModel::nativeLimitEdited);
    // No inputs have been set yet, so this relies on Smart System Mode being off by default: the
    // app's limit is sent, macOS's is not.
    page.editLimit(70);
    EXPECT_EQ(limits.count(), 1);
    EXPECT_EQ(native.count(), 0) << "Smart System Mode off";

    SettingsInputs in;
    in.smartSystemModeActive = true;
    page.setInputs(in);
    in.chargeLimit = 60; // a change from elsewhere (a profile, the service) writes nothing to macOS
    // Two rounds of inputs, one turning the mode on and one changing the limit, must leave the
    // count at zero. If inputs were echoed as edits, a limit from the service would be written to
    // macOS as though the user had moved the slider.
    page.setInputs(in);
    EXPECT_EQ(native.count(), 0);
    page.editLimit(92);
    page.editLimit(50);
    // Fatal, because the next lines index both emissions: the first index picks the emission, the
    // second its argument. 92 passes through and 50 is raised to 80.
    ASSERT_EQ(native.count(), 2);
    EXPECT_EQ(native[0][0].toDouble(), 92);
    EXPECT_EQ(native[1][0].toDouble(), 80);
}

TEST(SettingsPage, TheHeaderShowsDiagnosticsOnlyWithTheModifierAndTheCardProbesEachTime) {
    SettingsPageModel page;
    // A plain click must do nothing; with Alt held, each click flips the diagnostics, so a second
    // one hides them again.
    page.headerClicked(int(Qt::NoModifier));
    EXPECT_FALSE(page.showAdvancedDiagnostics());
    page.headerClicked(int(Qt::AltModifier));
    EXPECT_TRUE(page.showAdvancedDiagnostics());

    QSignalSpy probes(&page, &SettingsPageModel::smcProbeRequested);
    // The page only asks for a probe and shows "checking" meanwhile. The result arrives later
    // through smcProbed(), which the test calls in place of whoever answers the signal.
    page.diagnosticsAppeared();
    EXPECT_EQ(probes.count(), 1);
    EXPECT_EQ(page.smcKind(), QStringLiteral("checking"));
    page.smcProbed(true, 80, std::nullopt);
    EXPECT_EQ(page.smcDetail(), QStringLiteral("Charge limit: 80%"));
    // Showing the card again discards the connected result and asks anew, so an old reading is not
    // presented as current.
    page.diagnosticsAppeared();
    EXPECT_EQ(page.smcKind(), QStringLiteral("checking"));
    EXPECT_EQ(probes.count(), 2);

    page.headerClicked(int(Qt::AltModifier));
    EXPECT_FALSE(page.showAdvancedDiagnostics());
    // Opened once more so that appeared() has something to hide; otherwise the check after it
    // would pass without proving anything.
    page.headerClicked(int(Qt::AltModifier));
    page.appeared(); // the page built anew hides the diagnostics again
    EXPECT_FALSE(page.showAdvancedDiagnostics());
}

TEST(SettingsPage, ChoosingCustomKeepsCustomUntilThePageIsBuiltAgain) {
    SettingsPageModel page;
    SettingsInputs in;
    // 8 is a preset value, so the mode reads as wide until custom is chosen. The input stays 8
    // throughout, which means that only the remembered choice can make the page custom.
    in.hysteresis = 8;
    page.setInputs(in);
    EXPECT_EQ(page.sailingMode(), static_cast<int>(SailingBandMode::wide));
    page.chooseSailingMode(static_cast<int>(SailingBandMode::custom));
    EXPECT_TRUE(page.sailingCustom());
    // Forgets the choice, and the mode is derived from the hysteresis again: 8 gives wide.
    page.appeared();
    EXPECT_EQ(page.sailingMode(), static_cast<int>(SailingBandMode::wide));
}

TEST(SettingsPage, TheAboutRowFollowsTheUpdateChecker) {
    SettingsPageModel page;
    SettingsInputs in;
    // One inputs struct is reused and changed step by step, so fields set earlier stay in force.
    // State 3 means an update is available, but the label stays empty until a version is known,
    // rather than reading "Download" with nothing after it.
    in.updateState = 3;
    page.setInputs(in);
    EXPECT_EQ(page.downloadLabel(), QString()) << "available without a version";
    in.latestVersion = QStringLiteral("2.0");
    page.setInputs(in);
    EXPECT_EQ(page.downloadLabel(), QStringLiteral("Download 2.0"));
    // The version is still "2.0" here, so the empty label comes from the checking state alone. No
    // failure may be shown while a check runs.
    in.updateState = 1;
    page.setInputs(in);
    EXPECT_TRUE(page.updateChecking());
    EXPECT_EQ(page.downloadLabel(), QString());
    EXPECT_EQ(page.updateFailure(), QString());
    // A failed check says so, and why.
    in.updateState = 4;
    // The reason is appended to a fixed sentence. In state 4 the page must also stop reporting
    // that it is checking.
    in.updateFailureReason = QStringLiteral("Host not found");
    page.setInputs(in);
    EXPECT_EQ(page.updateFailure(), QStringLiteral("Could not check for updates: Host not found"));
    EXPECT_FALSE(page.updateChecking());
}

} // namespace
