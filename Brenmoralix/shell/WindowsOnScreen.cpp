/*
 * Reduces the visibility of two windows to two booleans and passes each on when it changes. Each
 * visibility signal leads to update(), which reads both windows afresh, so no signal has to carry
 * a value.
 */
#include "Brenmoralix/shell/WindowsOnScreen.h"

namespace {

// Tells `feed` the value when it is the first or a different one.
void tell(const std::function<void(bool)>& feed, std::optional<bool>& last, bool value) {
    // An empty `last` equals neither true nor false, so a first value of false is told too.
    if (last == value)
        return;
    last = value;
    if (feed)
        feed(value);
}

} // namespace

WindowsOnScreen::WindowsOnScreen(QWindow& panel, Feeds feeds, QObject* parent)
    : QObject(parent), panel_(&panel), feeds_(std::move(feeds)) {
    connect(&panel, &QWindow::visibleChanged, this, &WindowsOnScreen::update);
    update();
}

void WindowsOnScreen::setDashboard(QWindow& dashboard) {
    // Without this, a dashboard set twice would call update() twice per change.
    if (dashboard_)
        disconnect(dashboard_, nullptr, this, nullptr);
    dashboard_ = &dashboard;
    connect(&dashboard, &QWindow::visibleChanged, this, &WindowsOnScreen::update);
    update();
}

void WindowsOnScreen::update() {
    const bool dashboardShown = dashboard_ && dashboard_->isVisible();
    tell(feeds_.readings, readingsShown_, dashboardShown || (panel_ && panel_->isVisible()));
    tell(feeds_.nativeLimit, nativeLimitShown_, dashboardShown);
}
