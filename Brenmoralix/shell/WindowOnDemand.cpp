/*
 * Obtains a window from a callback on first request and drops it when it turns invisible, carrying
 * only its geometry over to the next one. window() fills window_ and subscribes to the window's
 * visibility; hidden() saves the geometry and empties window_, so the next request builds again.
 */
#include "Brenmoralix/shell/WindowOnDemand.h"

#include <QThread>

namespace {

bool fits(const QSize& size, const QWindow& window) {
    const QSize least = window.minimumSize();
    const QSize most = window.maximumSize();
    return size.width() >= least.width() && size.height() >= least.height() && size.width() <= most.width() &&
           size.height() <= most.height();
}

} // namespace

WindowOnDemand::WindowOnDemand(std::function<QWindow*()> build, std::function<void(QWindow&)> built, QObject* parent)
    : QObject(parent), build_(std::move(build)), built_(std::move(built)) {}

QWindow* WindowOnDemand::window() {
    Q_ASSERT(QThread::currentThread() == thread());
    if (window_)
        return window_;
    window_ = build_();
    if (!window_)
        return nullptr;
    if (lastGeometry_) {
        // With a saved size of 900x600 and a new maximum width of 500, only the saved corner is
        // applied and the window keeps its own size.
        if (fits(lastGeometry_->size(), *window_))
            window_->setGeometry(*lastGeometry_);
        else
            window_->setPosition(lastGeometry_->topLeft());
    }
    connect(window_, &QWindow::visibleChanged, this, [this](bool visible) {
        if (!visible)
            hidden();
    });
    if (built_)
        built_(*window_);
    return window_;
}

void WindowOnDemand::hidden() {
    Q_ASSERT(QThread::currentThread() == thread());
    if (!window_)
        return;
    lastGeometry_ = window_->geometry();
    // Later: the window is still in the middle of closing.
    window_->deleteLater();
    // Emptied now rather than when the deferred deletion happens, so a request in between builds a
    // new window instead of returning the closing one.
    window_ = nullptr;
}
