#pragma once

#include "Brenmoralix/frame/PageSettings.h"
#include "Brenmoralix/frame/PageViewModel.h"

#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

// What the notifications page shows beside its notice switches: whether the style tip was seen.
struct NotificationsInputs {
    bool hasSeenStyleTip = false;
    bool operator==(const NotificationsInputs&) const = default;
};

// The notifications page's view model. Main thread only.
// Not final: QML registers a default-constructible type by deriving from it.
class NotificationsPageModel : public PageViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(bool showsStyleTip READ showsStyleTip NOTIFY changed)
    Q_PROPERTY(QVariantList switches READ switches CONSTANT)
    Q_PROPERTY(PageSettings* settings READ settings CONSTANT)
    Q_PROPERTY(QString settingsUnavailable READ settingsUnavailable NOTIFY changed)

public:
    using Inputs = NotificationsInputs;
    // Opens the desktop's own notification settings; false where the desktop has none to open.
    using OpenSettings = std::function<bool()>;

    explicit NotificationsPageModel(OpenSettings openSettings = {}, QObject* parent = nullptr);

    const Inputs& inputs() const { return inputs_.value(); }
    void setInputs(const Inputs& inputs) { inputs_.set(inputs); }

    bool showsStyleTip() const { return !inputs().hasSeenStyleTip; }
    // {setting, title, subtitle} in the order of the page: `setting` names the one of `settings` the
    // switch shows.
    QVariantList switches() const;
    PageSettings* settings() { return &settings_; }
    // Shown after "Open Notification Settings" found nothing to open; empty otherwise.
    QString settingsUnavailable() const { return settingsUnavailable_; }

    Q_INVOKABLE void appeared();
    Q_INVOKABLE void dismissStyleTip();
    Q_INVOKABLE void openNotificationSettings();

signals:
    void styleTipDismissed();

private:
    OpenSettings openSettings_;
    QString settingsUnavailable_;
    PageInputs<Inputs> inputs_{*this};
    PageSettings settings_{{"notifyOnLimit", "notifyOnHeat", "notifyOnCycle", "notifyOnPowerChange"}, this};
};
