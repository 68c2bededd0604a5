#include "Brenmoralix/frame/ReturnActivation.h"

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
    if (watched != window_ || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
        (key->modifiers() & ~Qt::KeyboardModifiers(Qt::KeypadModifier)))
        return false;
    QQuickItem* focused = window_->activeFocusItem();
    if (!focused || !focused->inherits("QQuickAbstractButton") || !focused->isEnabled() || !focused->isVisible())
        return false;
    // On the press, once: the release and the repeats of a held key are swallowed with it.
    if (event->type() == QEvent::KeyPress && !key->isAutoRepeat())
        QMetaObject::invokeMethod(focused, "click");
    return true;
}
