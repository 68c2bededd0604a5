#pragma once

#include "Brenmoralix/frame/InstallationStatus.h"
#include "Brenmoralix/shell/LaunchSheets.h"

#include "platform/sysinfo/SystemInfo.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace platform {
class Preferences;
}

// The macOS 26.4 comparison sheet is offered on 26.4 and later until it was closed once.
bool shouldOfferMacOS264Banner(bool hasSeenBanner, const platform::OperatingSystemVersion& version);

// The dashboard window's scene state: what its content shows and which launch sheet is due.
class AppScene final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(bool isInstallationCompleted READ isInstallationCompleted NOTIFY installationCompletedChanged)
    Q_PROPERTY(bool showMacOS264Banner READ showMacOS264Banner NOTIFY sheetsChanged)
    Q_PROPERTY(bool showSystemLimitTip READ showSystemLimitTip NOTIFY sheetsChanged)
    Q_PROPERTY(MacOS264BannerModel* banner READ banner CONSTANT)
    Q_PROPERTY(SystemLimitTipModel* tip READ tip CONSTANT)

public:
    static constexpr QLatin1StringView kHasSeenBannerKey{"hasSeenMacOS264Banner"};
    static constexpr QLatin1StringView kShowTipAtLaunchKey{"showSystemLimitTipAtLaunch"};

    // `openBatterySettings` opens the system's Battery settings for the tip sheet.
    AppScene(platform::Preferences& preferences, const platform::SystemInfo& systemInfo,
             InstallationStatus& installation, std::function<void()> openBatterySettings = {},
             QObject* parent = nullptr);

    bool isInstallationCompleted() const { return installation_.isInstallationCompleted(); }
    // A due sheet waits until the service is installed: over the installation window it would hide
    // the steps the user is in the middle of.
    bool showMacOS264Banner() const { return showBanner_ && isInstallationCompleted(); }
    bool showSystemLimitTip() const { return showTip_ && isInstallationCompleted(); }
    // The two sheets' own models; their results come back to bannerDismissed and tipDismissed.
    MacOS264BannerModel* banner() { return &banner_; }
    SystemLimitTipModel* tip() { return &tip_; }

    // The window's content appeared (at launch and whenever a window opens again).
    Q_INVOKABLE void contentAppeared();
    // The comparison sheet was closed: never again for this user.
    Q_INVOKABLE void bannerDismissed();
    // The tip was closed; with "don't show again" it stays away for good.
    Q_INVOKABLE void tipDismissed(bool dontShowAgain);

signals:
    void installationCompletedChanged();
    void sheetsChanged();

private:
    platform::Preferences& preferences_;
    const platform::SystemInfo& systemInfo_;
    InstallationStatus& installation_;
    MacOS264BannerModel banner_;
    SystemLimitTipModel tip_;
    bool showBanner_ = false;
    bool showTip_ = false;
};
