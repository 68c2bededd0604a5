#include "Brenmoralix/pages/insight/NotificationsPageModel.h"

#include <QVariantMap>

NotificationsPageModel::NotificationsPageModel(OpenSettings openSettings, QObject* parent)
    : PageViewModel(parent), openSettings_(std::move(openSettings)) {}

QVariantList NotificationsPageModel::switches() const {
    const Inputs& in = inputs();
    const auto row = [](Notice notice, const QString& title, const QString& subtitle, bool on) {
        return QVariantMap{{QStringLiteral("notice"), int(notice)},
                           {QStringLiteral("title"), title},
                           {QStringLiteral("subtitle"), subtitle},
                           {QStringLiteral("on"), on}};
    };
    return {row(Notice::limit, QStringLiteral("Charge Limit Reached"),
                QStringLiteral("Notify when charging pauses at your set threshold."), in.notifyOnLimit),
            row(Notice::heat, QStringLiteral("High Temperature Warning"),
                QStringLiteral("Alert when the battery exceeds 45°C during high load."), in.notifyOnHeat),
            row(Notice::cycle, QStringLiteral("Cycle Milestone"),
                QStringLiteral("Notify every 100 charge cycles for health tracking."), in.notifyOnCycle),
            row(Notice::powerChange, QStringLiteral("Power Source Changed"),
                QStringLiteral("Alert when switching between battery and power adapter."), in.notifyOnPowerChange)};
}

void NotificationsPageModel::appeared() {
    checkQueue();
    settingsUnavailable_.clear();
    emit changed();
}

void NotificationsPageModel::setNotice(int notice, bool on) {
    checkQueue();
    if (notice < int(Notice::limit) || notice > int(Notice::powerChange))
        return;
    emit noticeEdited(Notice(notice), on);
}

void NotificationsPageModel::dismissStyleTip() {
    checkQueue();
    emit styleTipDismissed();
}

void NotificationsPageModel::openNotificationSettings() {
    checkQueue();
    const bool opened = openSettings_ && openSettings_();
    settingsUnavailable_ = opened ? QString()
                                  : tr("This desktop has no notification settings that Brenmoralix can open. Look for "
                                       "“Notifications” in your desktop's own settings.");
    emit changed();
}
