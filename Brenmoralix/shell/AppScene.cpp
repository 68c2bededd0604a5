/*
 * Decides which launch sheet is due and remembers how the user closed it. contentAppeared turns
 * the stored preferences and the system version into two flags, the header's getters combine these
 * with the installation state, and the sheet models' dismissed signals clear them again.
 */
#include "Brenmoralix/shell/AppScene.h"

#include "platform/prefs/Preferences.h"

bool shouldOfferMacOS264Banner(bool hasSeenBanner, const platform::OperatingSystemVersion& version) {
    return !hasSeenBanner && version.isAtLeast(26, 4);
}

AppScene::AppScene(platform::Preferences& preferences, const platform::SystemInfo& systemInfo,
                   InstallationStatus& installation, std::function<void()> openBatterySettings, QObject* parent)
    : QObject(parent), preferences_(preferences), systemInfo_(systemInfo), installation_(installation),
      tip_(std::move(openBatterySettings)) {
    connect(&installation_, &InstallationStatus::installationCompletedChanged, this,
            &AppScene::installationCompletedChanged);
    // The sheet getters also depend on the installation, so its completion must announce them too,
    // or a waiting sheet would not appear.
    connect(&installation_, &InstallationStatus::installationCompletedChanged, this, &AppScene::sheetsChanged);
    connect(&banner_, &MacOS264BannerModel::dismissed, this, &AppScene::bannerDismissed);
    connect(&tip_, &SystemLimitTipModel::dismissed, this, &AppScene::tipDismissed);
}

void AppScene::contentAppeared() {
    const bool banner = shouldOfferMacOS264Banner(preferences_.boolValue(QString(kHasSeenBannerKey)).value_or(false),
                                                  systemInfo_.operatingSystemVersion());
    const bool tip = preferences_.boolValue(QString(kShowTipAtLaunchKey)).value_or(true);
    // Called only when the tip goes from hidden to due, so it must run before showTip_ is updated
    // below.
    if (tip && !showTip_)
        tip_.presented();
    if (banner == showBanner_ && tip == showTip_)
        return;
    showBanner_ = banner;
    showTip_ = tip;
    emit sheetsChanged();
}

void AppScene::bannerDismissed() {
    preferences_.setBool(QString(kHasSeenBannerKey), true);
    showBanner_ = false;
    emit sheetsChanged();
}

void AppScene::tipDismissed(bool dontShowAgain) {
    // Without the tick nothing is stored, and the next contentAppeared offers the tip again.
    if (dontShowAgain)
        preferences_.setBool(QString(kShowTipAtLaunchKey), false);
    showTip_ = false;
    emit sheetsChanged();
}
