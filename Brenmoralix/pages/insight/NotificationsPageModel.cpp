/*
 * Supplies the rows of the notifications page and handles its actions. Dismissing the tip changes
 * nothing here: it only sends a signal, and the tip goes once new inputs say it was seen. Opening
 * the desktop's settings leaves a message when it fails, which the next appearance of the page
 * clears.
 */
#include "Brenmoralix/pages/insight/NotificationsPageModel.h"

#include <QVariantMap>

NotificationsPageModel::NotificationsPageModel(OpenSettings openSettings, QObject* parent)
    : PageViewModel(parent), openSettings_(std::move(openSettings)) {}

QVariantList NotificationsPageModel::switches() const {
    const auto row = [](const char* setting, const QString& title, const QString& subtitle) {
        return QVariantMap{{QStringLiteral("setting"), QString::fromLatin1(setting)},
                           {QStringLiteral("title"), title},
                           {QStringLiteral("subtitle"), subtitle}};
    };
    // The `setting` names must match those `settings_` is built with in the header. The property
    // is CONSTANT, so the rows must stay the same for the object's life.
    return {row("notifyOnLimit", QStringLiteral("Charge Limit Reached"),
                QStringLiteral("Notify when charging pauses at your set threshold.")),
            row("notifyOnHeat", QStringLiteral("High Temperature Warning"),
                QStringLiteral("Alert when the battery exceeds 45°C during high load.")),
            row("notifyOnCycle", QStringLiteral("Cycle Milestone"),
                QStringLiteral("Notify every 100 charge cycles for health tracking.")),
            row("notifyOnPowerChange", QStringLiteral("Power Source Changed"),
                QStringLiteral("Alert when switching between battery and power adapter."))};
}

void NotificationsPageModel::appeared() {
    checkQueue();
    // Announced only when it differs: a change of the page has every binding of it read again.
    if (!settingsUnavailable_.isEmpty()) {
        settingsUnavailable_.clear();
        emit changed();
    }
}

void NotificationsPageModel::dismissStyleTip() {
    checkQueue();
    emit styleTipDismissed();
}

void NotificationsPageModel::openNotificationSettings() {
    checkQueue();
    // An empty `openSettings_` counts as a failure, and the first operand keeps it from being
    // called.
    const bool opened = openSettings_ && openSettings_();
    settingsUnavailable_ = opened ? QString()
                                  : tr("This desktop has no notification settings that Brenmoralix can open. Look for "
                                       "“Notifications” in your desktop's own settings.");
    emit changed();
}
