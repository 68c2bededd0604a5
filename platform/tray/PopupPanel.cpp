#include "platform/tray/PopupPanel.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace platform::tray {

QPoint popupPosition(const QRect& anchor, const QSize& panelSize, const QRect& screen) {
    constexpr int gap = 4;
    QPoint origin;
    if (!anchor.isValid() || anchor.isEmpty()) {
        origin = QPoint(screen.right() + 1 - panelSize.width() - gap, screen.top() + gap);
    } else {
        const int x = anchor.center().x() - panelSize.width() / 2;
        const bool iconAtTop = anchor.center().y() < screen.center().y();
        const int y = iconAtTop ? anchor.bottom() + 1 + gap : anchor.top() - gap - panelSize.height();
        origin = QPoint(x, y);
    }
    // Keep the whole panel on the screen; a panel larger than the screen keeps its top-left corner.
    const int maxX = std::max(screen.left(), screen.right() + 1 - panelSize.width());
    const int maxY = std::max(screen.top(), screen.bottom() + 1 - panelSize.height());
    return QPoint(std::clamp(origin.x(), screen.left(), maxX), std::clamp(origin.y(), screen.top(), maxY));
}

PopupPanel::PopupPanel(QWindow* window, Mode mode, QObject* parent)
    : QObject(parent), window_(window), mode_(Mode::Window) {
    if (mode == Mode::Popup)
        becomePopup();
}

void PopupPanel::becomePopup() {
    if (mode_ == Mode::Popup || !window_)
        return;
    mode_ = Mode::Popup;
    window_->hide();
    window_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    connect(window_, &QWindow::activeChanged, this, &PopupPanel::onActiveChanged);
}

bool PopupPanel::isShown() const {
    return window_ && window_->isVisible();
}

void PopupPanel::toggle(const QRect& anchor) {
    if (isShown() && mode_ == Mode::Popup)
        close();
    else
        open(anchor);
}

void PopupPanel::open(const QRect& anchor) {
    if (!window_)
        return;
    if (mode_ == Mode::Popup) {
        QScreen* screen = window_->screen();
        if (anchor.isValid()) {
            if (QScreen* under = QGuiApplication::screenAt(anchor.center()))
                screen = under;
        }
        if (screen)
            window_->setPosition(popupPosition(anchor, window_->size(), screen->availableGeometry()));
    }
    hasBeenActive_ = false;
    window_->show();
    window_->raise();
    window_->requestActivate();
}

void PopupPanel::close() {
    if (window_)
        window_->hide();
}

void PopupPanel::onActiveChanged() {
    // Only a loss of focus after the panel had it closes it: a window manager that is slow to
    // hand focus over must not close the panel the moment it opens.
    if (window_->isActive())
        hasBeenActive_ = true;
    else if (hasBeenActive_)
        close();
}

} // namespace platform::tray

#include "moc_PopupPanel.cpp"
