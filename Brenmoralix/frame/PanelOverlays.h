#pragma once

#include "platform/clock/Scheduler.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

// The two layers the menu-bar panel can lay over its column: a toast that slides in at the top and
// goes by itself, and a card that asks the user to confirm a change that switches another mode off.
// Whoever has something to say writes the panel's ToastState or ConflictState; the views only read
// them and report presses.

enum class ToastType { success, warning, info, error };

struct ToastMessage {
    QUuid id = QUuid::createUuid();
    ToastType type = ToastType::info;
    QString title;
    QString subtitle;
    // One message is one id: a message stored again is the same message, whatever its texts.
    bool operator==(const ToastMessage& other) const { return id == other.id; }
};

namespace toast {
// The symbol and its colour for each kind of message.
QString symbol(ToastType type);
QColor symbolColor(ToastType type);
} // namespace toast

// The panel's toast: at most one message, shown for three seconds. Each message owns its timer: a
// new message starts its own three seconds and the previous message's timer no longer counts, and
// clearing cancels the timer. Main thread only.
class ToastState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("held by the panel's model")
    Q_PROPERTY(bool isShown READ isShown NOTIFY messageChanged)
    Q_PROPERTY(QString messageId READ messageId NOTIFY messageChanged)
    Q_PROPERTY(QString title READ title NOTIFY messageChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY messageChanged)
    Q_PROPERTY(QString symbol READ symbol NOTIFY messageChanged)
    Q_PROPERTY(QColor symbolColor READ symbolColor NOTIFY messageChanged)

public:
    static constexpr platform::Duration kShowFor = std::chrono::seconds(3);

    explicit ToastState(platform::Scheduler& scheduler = platform::Scheduler::shared(), QObject* parent = nullptr);
    ~ToastState() override;

    const std::optional<ToastMessage>& message() const { return message_; }
    // Shows `message` (replacing the one on screen in place). The same message again changes nothing.
    void show(const ToastMessage& message);
    // Takes the message away now.
    Q_INVOKABLE void clear();

    bool isShown() const { return message_.has_value(); }
    QString messageId() const { return message_ ? message_->id.toString(QUuid::WithoutBraces) : QString(); }
    QString title() const { return message_ ? message_->title : QString(); }
    QString subtitle() const { return message_ ? message_->subtitle : QString(); }
    QString symbol() const { return message_ ? toast::symbol(message_->type) : QString(); }
    QColor symbolColor() const { return message_ ? toast::symbolColor(message_->type) : QColor(); }

signals:
    void messageChanged();

private:
    void checkQueue() const;

    platform::Scheduler& scheduler_;
    std::optional<ToastMessage> message_;
    platform::WorkItem expiry_;
};

// A change that switches one mode on and another off, as the card describes it.
struct ConflictRule {
    QString enablingName;
    QString disablingName; // carried with the rule; the card does not show it
    QString disablingIcon;
    QString message;
    QColor confirmColor;
    QString confirmLabel;
};

struct PendingConflict {
    QUuid id = QUuid::createUuid();
    ConflictRule rule;
    std::function<void()> onConfirm;
    std::function<void()> onCancel;
};

namespace conflict {
// The card's title: "Enable " + the mode's name + "?".
QString title(const ConflictRule& rule);
} // namespace conflict

// The panel's pending question. While one is set the panel dims its column and shows the card.
// Every way out takes the card away first and then runs the chosen outcome, so an outcome that asks
// a new question shows a new card. Main thread only.
class ConflictState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("held by the panel's model")
    Q_PROPERTY(bool isShown READ isShown NOTIFY conflictChanged)
    Q_PROPERTY(QString conflictId READ conflictId NOTIFY conflictChanged)
    Q_PROPERTY(QString title READ title NOTIFY conflictChanged)
    Q_PROPERTY(QString message READ message NOTIFY conflictChanged)
    Q_PROPERTY(QString disablingIcon READ disablingIcon NOTIFY conflictChanged)
    Q_PROPERTY(QString confirmLabel READ confirmLabel NOTIFY conflictChanged)
    Q_PROPERTY(QColor confirmColor READ confirmColor NOTIFY conflictChanged)

public:
    using QObject::QObject;

    const std::optional<PendingConflict>& pending() const { return pending_; }
    void ask(PendingConflict conflict);

    // The card's confirm button: the card goes, then the confirm outcome runs.
    Q_INVOKABLE void confirm();
    // The card's "Cancel" button, and a tap on the dimmed area around it: the card goes, then the
    // cancel outcome runs.
    Q_INVOKABLE void cancel();

    bool isShown() const { return pending_.has_value(); }
    QString conflictId() const { return pending_ ? pending_->id.toString(QUuid::WithoutBraces) : QString(); }
    QString title() const { return pending_ ? conflict::title(pending_->rule) : QString(); }
    QString message() const { return pending_ ? pending_->rule.message : QString(); }
    QString disablingIcon() const { return pending_ ? pending_->rule.disablingIcon : QString(); }
    QString confirmLabel() const { return pending_ ? pending_->rule.confirmLabel : QString(); }
    QColor confirmColor() const { return pending_ ? pending_->rule.confirmColor : QColor(); }

signals:
    void conflictChanged();

private:
    // Takes the card away and hands back the question it showed (none when there was none).
    std::optional<PendingConflict> dismiss();
    void checkQueue() const;

    std::optional<PendingConflict> pending_;
};
