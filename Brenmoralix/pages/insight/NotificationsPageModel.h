#pragma once

#include "Brenmoralix/frame/PageViewModel.h"

#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

// What the notifications page shows: the four notice switches and whether the style tip was seen.
struct NotificationsInputs {
    bool notifyOnLimit = true;
    bool notifyOnHeat = true;
    bool notifyOnCycle = false;
    bool notifyOnPowerChange = true;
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
    Q_PROPERTY(QVariantList switches READ switches NOTIFY changed)
    Q_PROPERTY(QString settingsUnavailable READ settingsUnavailable NOTIFY changed)

public:
    using Inputs = NotificationsInputs;
    // The switches in their order; the model's setting each one shows.
    enum class Notice { limit, heat, cycle, powerChange };
    Q_ENUM(Notice)
    // Opens the desktop's own notification settings; false where the desktop has none to open.
    using OpenSettings = std::function<bool()>;

    explicit NotificationsPageModel(OpenSettings openSettings = {}, QObject* parent = nullptr);

    const Inputs& inputs() const { return inputs_.value(); }
    void setInputs(const Inputs& inputs) { inputs_.set(inputs); }

    bool showsStyleTip() const { return !inputs().hasSeenStyleTip; }
    // {notice, title, subtitle, on} in the order of the page.
    QVariantList switches() const;
    // Shown after "Open Notification Settings" found nothing to open; empty otherwise.
    QString settingsUnavailable() const { return settingsUnavailable_; }

    Q_INVOKABLE void appeared();
    Q_INVOKABLE void setNotice(int notice, bool on);
    Q_INVOKABLE void dismissStyleTip();
    Q_INVOKABLE void openNotificationSettings();

signals:
    void noticeEdited(NotificationsPageModel::Notice notice, bool on);
    void styleTipDismissed();

private:
    OpenSettings openSettings_;
    QString settingsUnavailable_;
    PageInputs<Inputs> inputs_{*this};
};
