#include "Brenmoralix/frame/ReturnActivation.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QThread>

void ReturnActivation::setWindow(QQuickWindow* window) {
    Q_ASSERT(QThread::currentThread() == thread());
    if (window == window_)
        return;
    if (window_)
        window_->removeEventFilter(this);
    window_ = window;
    if (window_)
        window_->installEventFilter(this);
    emit windowChanged();
}

bool ReturnActivation::eventFilter(QObject* watched, QEvent* event) {
    // The kind of event first: the window's last events come while it is being destroyed, when it is
    // no longer a Qt Quick window and reading the pointer to it as one is undefined.
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
        return false;
    if (watched != window_)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
        (key->modifiers() & ~Qt::KeyboardModifiers(Qt::KeypadModifier)))
        return false;
    QQuickItem* focused = window_->activeFocusItem();
    if (!focused || !focused->inherits("QQuickAbstractButton") || !focused->isEnabled() || !focused->isVisible())
        return false;
    // Handed on as Space, which the button knows: pressed on the press, released on the release. A
    // held key's repeats are swallowed, as a held Space clicks once.
    if (!key->isAutoRepeat()) {
        QKeyEvent space(event->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QCoreApplication::sendEvent(window_, &space);
    }
    return true;
}
