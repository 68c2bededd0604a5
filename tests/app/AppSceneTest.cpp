#include "Brenmoralix/shell/AppScene.h"

#include "platform/prefs/MemoryPreferences.h"
#include "platform/sysinfo/ProfileSystemInfo.h"

#include <gtest/gtest.h>

namespace {

TEST(AppScene, TheComparisonSheetIsOfferedFromMacOS264UntilClosedOnce) {
    const std::vector<std::tuple<int, int, bool, bool>> cases{
        {26, 3, false, false}, {26, 4, false, true}, {27, 0, false, true}, {26, 4, true, false}, {14, 5, false, false},
    };
    for (const auto& [major, minor, seen, offered] : cases)
        EXPECT_EQ(shouldOfferMacOS264Banner(seen, {major, minor, 0}), offered) << major << "." << minor << " " << seen;
}

TEST(AppScene, SheetsFollowTheStoredChoices) {
    platform::MemoryPreferences preferences;
    platform::MachineProfile profile;
    profile.operatingSystemVersion = {26, 4, 0};
    const platform::ProfileSystemInfo systemInfo(profile);
    InstallationStatus installation;
    AppScene scene(preferences, systemInfo, installation);

    scene.contentAppeared();
    EXPECT_TRUE(scene.showMacOS264Banner());
    EXPECT_TRUE(scene.showSystemLimitTip());

    scene.bannerDismissed();
    scene.tipDismissed(false); // closed without "don't show again": back next time
    scene.contentAppeared();
    EXPECT_FALSE(scene.showMacOS264Banner());
    EXPECT_TRUE(scene.showSystemLimitTip());

    scene.tipDismissed(true);
    AppScene restarted(preferences, systemInfo, installation);
    restarted.contentAppeared();
    EXPECT_FALSE(restarted.showMacOS264Banner());
    EXPECT_FALSE(restarted.showSystemLimitTip());
    EXPECT_EQ(preferences.boolValue(QString(AppScene::kShowTipAtLaunchKey)), false);
}

} // namespace
