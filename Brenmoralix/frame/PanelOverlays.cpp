/*
 * Holds what the overlays display and tells views when it changes. A toast is stored together with
 * a scheduled expiry that clears it; a conflict is stored until confirm or cancel takes it out
 * through dismiss and runs the matching callback. Both state objects assert that they are used on
 * the thread they belong to, and both change their data before emitting, so a slot reads the new
 * state.
 */
#include "Brenmoralix/frame/PanelOverlays.h"

#include "Brenmoralix/frame/SystemColors.h"
#include "Brenmoralix/frame/Theme.h"

#include <QThread>

namespace toast {

QString symbol(ToastType type) {
    switch (type) {
    case ToastType::success:
        return QStringLiteral("checkmark.circle.fill");
    case ToastType::warning:
        return QStringLiteral("exclamationmark.triangle.fill");
    // Leaves the switch for the shared return at the end, which also covers values outside the
    // enumerators. Without a default label, compilers can warn about an unhandled new kind.
    case ToastType::info:
        break;
    case ToastType::error:
        return QStringLiteral("xmark.octagon.fill");
    }
    return QStringLiteral("info.circle.fill");
}

QColor symbolColor(ToastType type) {
    const KXTheme& theme = KXTheme::instance();
    switch (type) {
    case ToastType::success:
        return theme.batteryGreen();
    case ToastType::warning:
        return systemColors::orange(); // the system's orange, not the theme's
    case ToastType::info:
        break;
    case ToastType::error:
        return theme.batteryDanger();
    }
    return theme.accent();
}

} // namespace toast

ToastState::ToastState(platform::Scheduler& scheduler, QObject* parent) : QObject(parent), scheduler_(scheduler) {}

ToastState::~ToastState() {
    // The scheduled callback captures this, so it must not outlive the object.
    expiry_.cancel();
}

void ToastState::checkQueue() const {
    Q_ASSERT(QThread::currentThread() == thread());
}

void ToastState::show(const ToastMessage& message) {
    checkQueue();
    // A repeat returns before the timer is touched, so it doesn't prolong the display.
    if (message_ == message)
        return;
    expiry_.cancel();
    message_ = message;
    // The timer is this message's: it takes away only the message it was started for.
    expiry_ = scheduler_.postAfter(kShowFor, [this, id = message.id] {
        if (message_ && message_->id == id)
            clear();
    });
    emit messageChanged();
}

void ToastState::clear() {
    checkQueue();
    expiry_.cancel();
    if (!message_)
        return;
    message_.reset();
    emit messageChanged();
}

namespace conflict {

QString title(const ConflictRule& rule) {
    return QStringLiteral("Enable ") + rule.enablingName + QStringLiteral("?");
}

} // namespace conflict

void ConflictState::checkQueue() const {
    Q_ASSERT(QThread::currentThread() == thread());
}

void ConflictState::ask(PendingConflict conflict) {
    checkQueue();
    // A question still pending is replaced, and neither of its callbacks runs.
    pending_ = std::move(conflict);
    emit conflictChanged();
}

std::optional<PendingConflict> ConflictState::dismiss() {
    checkQueue();
    std::optional<PendingConflict> shown = std::move(pending_);
    // A moved-from optional still holds a value, so without this reset isShown() would stay true
    // when the signal goes out.
    pending_.reset();
    if (shown)
        emit conflictChanged();
    return shown;
}

void ConflictState::confirm() {
    // The question now lives in this local, so the callback can call ask() without destroying the
    // function being executed. With nothing pending, or an empty callback, nothing is run.
    const std::optional<PendingConflict> shown = dismiss();
    if (shown && shown->onConfirm)
        shown->onConfirm();
}

void ConflictState::cancel() {
    const std::optional<PendingConflict> shown = dismiss();
    if (shown && shown->onCancel)
        shown->onCancel();
}
