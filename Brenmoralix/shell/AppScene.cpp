#include "Brenmoralix/shell/AppScene.h"

#include "platform/prefs/Preferences.h"

bool shouldOfferMacOS264Banner(bool hasSeenBanner, const platform::OperatingSystemVersion& version) {
    return !hasSeenBanner && version.isAtLeast(26, 4);
}

AppScene::AppScene(platform::Preferences& preferences, const platform::SystemInfo& systemInfo,
                   InstallationStatus& installation, QObject* parent)
    : QObject(parent), preferences_(preferences), systemInfo_(systemInfo), installation_(installation) {
    connect(&installation_, &InstallationStatus::installationCompletedChanged, this,
            &AppScene::installationCompletedChanged);
}

void AppScene::contentAppeared() {
    const bool banner = shouldOfferMacOS264Banner(preferences_.boolValue(QString(kHasSeenBannerKey)).value_or(false),
                                                  systemInfo_.operatingSystemVersion());
    const bool tip = preferences_.boolValue(QString(kShowTipAtLaunchKey)).value_or(true);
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
    if (dontShowAgain)
        preferences_.setBool(QString(kShowTipAtLaunchKey), false);
    showTip_ = false;
    emit sheetsChanged();
}
