/*
 * Checks when the two launch sheets, the macOS 26.4 banner and the system limit tip, are offered
 * and how closing them is remembered. The scene decides when its content appears, from the stored
 * choices, the system version and the installation state. Each sheet's model passes its result
 * back to the scene, which stores it in the preferences. A second scene over the same preferences
 * plays a restart.
 */
#include "Brenmoralix/shell/AppScene.h"

#include "platform/prefs/MemoryPreferences.h"
#include "platform/sysinfo/ProfileSystemInfo.h"

#include <gtest/gtest.h>

namespace {

TEST(AppScene, TheComparisonSheetIsOfferedFromMacOS264UntilClosedOnce) {
    // The fields are major, minor, already seen and offered. Version 27.0 is offered although its
    // minor 0 is below 4, so the minor number counts only within major 26.
    const std::vector<std::tuple<int, int, bool, bool>> cases{
        {26, 3, false, false}, {26, 4, false, true}, {27, 0, false, true}, {26, 4, true, false}, {14, 5, false, false},
    };
    for (const auto& [major, minor, seen, offered] : cases)
        EXPECT_EQ(shouldOfferMacOS264Banner(seen, {major, minor, 0}), offered) << major << "." << minor << " " << seen;
}

// A scene on macOS 26.4, where both sheets are due.
class AppSceneOn264 : public ::testing::Test {
protected:
    static platform::MachineProfile macOS264() {
        platform::MachineProfile profile;
        profile.operatingSystemVersion = {26, 4, 0};
        return profile;
    }

    platform::MemoryPreferences preferences;
    const platform::ProfileSystemInfo systemInfo{macOS264()};
    // The plain base class counts as installed here: the tests on this fixture expect the sheets
    // at once.
    InstallationStatus installation;
    int openedBatterySettings = 0;
    // Declared last, since it is built from the members above and must be destroyed before them.
    AppScene scene{preferences, systemInfo, installation, [this] { ++openedBatterySettings; }};
};

TEST_F(AppSceneOn264, SheetsFollowTheStoredChoices) {

    scene.contentAppeared();
    EXPECT_TRUE(scene.showMacOS264Banner());
    EXPECT_TRUE(scene.showSystemLimitTip());

    scene.bannerDismissed();
    scene.tipDismissed(false); // closed without "don't show again": back next time
    scene.contentAppeared();
    EXPECT_FALSE(scene.showMacOS264Banner());
    EXPECT_TRUE(scene.showSystemLimitTip());

    scene.tipDismissed(true);
    // Only the preferences link this scene to the first one, so both sheets stay away because of
    // what was stored.
    AppScene restarted(preferences, systemInfo, installation);
    restarted.contentAppeared();
    EXPECT_FALSE(restarted.showMacOS264Banner());
    EXPECT_FALSE(restarted.showSystemLimitTip());
    EXPECT_EQ(preferences.boolValue(QString(AppScene::kShowTipAtLaunchKey)), false);
}

TEST_F(AppSceneOn264, TheSceneTakesEachSheetsResultAndTheTipStartsClearEachTime) {
    scene.contentAppeared();
    ASSERT_TRUE(scene.showMacOS264Banner());

    // Goes through the sheet's own model, so the scene must pick up the result without a call to
    // bannerDismissed.
    scene.banner()->confirm();
    EXPECT_FALSE(scene.showMacOS264Banner());
    EXPECT_EQ(preferences.boolValue(QString(AppScene::kHasSeenBannerKey)), true);

    scene.tip()->openSystemSettings();
    EXPECT_EQ(openedBatterySettings, 1);
    scene.tip()->setDontShowAgain(true);
    // Ticked and cleared again: the value at the moment of skip() counts, so the tip comes back.
    scene.tip()->setDontShowAgain(false);
    scene.tip()->skip();
    EXPECT_FALSE(scene.showSystemLimitTip());
    // Set while the tip is closed, to show that a leftover tick does not survive the next showing.
    scene.tip()->setDontShowAgain(true);
    scene.contentAppeared();
    EXPECT_TRUE(scene.showSystemLimitTip());
    EXPECT_FALSE(scene.tip()->dontShowAgain()) << "the checkbox starts clear each time the tip is shown";

    scene.tip()->setDontShowAgain(true);
    scene.tip()->skip();
    scene.contentAppeared();
    EXPECT_FALSE(scene.showSystemLimitTip());
    EXPECT_EQ(preferences.boolValue(QString(AppScene::kShowTipAtLaunchKey)), false);
}

// Over the installation window a sheet would hide the steps the user is in: due sheets wait until
// the service is installed, then come.
TEST_F(AppSceneOn264, DueSheetsWaitUntilTheServiceIsInstalled) {
    class PendingInstallation final : public InstallationStatus {
    public:
        bool isInstallationCompleted() const override { return done; }
        // The flag changes before the signal goes out, so a listener that asks at once already
        // gets true.
        void finish() {
            done = true;
            emit installationCompletedChanged();
        }
        bool done = false;
    } pending;
    AppScene waiting(preferences, systemInfo, pending);
    int announced = 0;
    QObject::connect(&waiting, &AppScene::sheetsChanged, [&] { ++announced; });
    waiting.contentAppeared();
    EXPECT_FALSE(waiting.showMacOS264Banner());
    EXPECT_FALSE(waiting.showSystemLimitTip());

    pending.finish();
    // At least one, because the sheets may be announced together or one by one.
    EXPECT_GE(announced, 1);
    EXPECT_TRUE(waiting.showMacOS264Banner());
    EXPECT_TRUE(waiting.showSystemLimitTip());
}

// Where the desktop has no page for it, the tip offers no button that would open nothing.
TEST(SystemLimitTip, OffersItsSettingsButtonOnlyWithSomethingToOpen) {
    EXPECT_TRUE(SystemLimitTipModel([] {}).canOpenSettings());
    // The inner braces pass an empty callback, which the model has to check before calling.
    SystemLimitTipModel nowhere{{}};
    EXPECT_FALSE(nowhere.canOpenSettings());
    nowhere.openSystemSettings(); // does nothing, and does not fail
}

} // namespace
