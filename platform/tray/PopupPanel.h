#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWindow>

namespace platform::tray {

// Where a panel of `panelSize` goes so that it hangs from the tray icon at `anchor`: below the
// icon when the icon is in the upper half of `screen`, above it otherwise, horizontally centred on
// the icon, and always wholly inside `screen`. Without an anchor (the desktop did not say where
// the icon is) the panel goes to the top-right corner of the screen, where a menu-bar panel opens.
QPoint popupPosition(const QRect& anchor, const QSize& panelSize, const QRect& screen);

// Shows a window as the tray icon's panel: frameless, above other windows, next to the icon; and
// hides it again as soon as it loses focus, the way a menu-bar panel closes when the user clicks
// elsewhere. In window mode (no status area) the window is an ordinary one and stays open.
class PopupPanel : public QObject {
    Q_OBJECT
public:
    enum class Mode { Popup, Window };

    explicit PopupPanel(QWindow* window, Mode mode, QObject* parent = nullptr);

    Mode mode() const { return mode_; }
    // From a window to the tray's panel, once a status area came up: the window closes into it.
    void becomePopup();
    bool isShown() const;

    // Opens the panel next to `anchor` (screen coordinates) or, when it is open, closes it.
    void toggle(const QRect& anchor = {});
    void open(const QRect& anchor = {});
    void close();

private:
    void onActiveChanged();

    QPointer<QWindow> window_;
    Mode mode_;
    bool hasBeenActive_ = false;
};

} // namespace platform::tray
