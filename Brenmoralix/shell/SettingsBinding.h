#pragma once

#include <QObject>
#include <QUrl>

#include <functional>

class BatteryModel;
class LaunchAtLoginManager;
class SettingsPageModel;
class UpdateChecker;

// Keeps the settings page's view model in step with the application model, the update checker and
// the login agent, and hands the page's edits back to them. Main thread only.
class SettingsBinding final : public QObject {
    Q_OBJECT
public:
    // `updates` and `launchAtLogin` may be absent (their rows then show nothing and do nothing);
    // `openURL` opens the offered download.
    SettingsBinding(BatteryModel& model, UpdateChecker* updates, LaunchAtLoginManager* launchAtLogin,
                    std::function<void(const QUrl&)> openURL, SettingsPageModel& page, QObject* parent = nullptr);
};
