#pragma once

#include <QIcon>
#include <QObject>
#include <QRect>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace platform::tray {

// One entry of the icon's context menu.
struct MenuEntry {
    QString title;
    std::function<void()> action;
};

// The application's item in the desktop's status area (the macOS menu-bar extra). A click asks for
// the panel; where it sits on screen tells the panel where to drop down. A right-click (or the
// desktop's own menu of the item) shows the context menu, as users of a tray icon expect.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~TrayIcon() override = default;

    // The context menu's entries, in their order.
    virtual void setContextMenu(std::vector<MenuEntry> entries) = 0;

    // False when the desktop has no status area to put an icon in (a plain X server, headless), or
    // has none yet: a status area that starts after the application (as an autostart entry at login
    // does) announces itself through `appeared`.
    virtual bool isAvailable() const = 0;
    virtual void show(const QIcon& icon, const QString& toolTip) = 0;
    // What the desktop shows when the pointer rests on the icon.
    virtual void setToolTip(const QString& toolTip) = 0;
    virtual void hide() = 0;
    // The icon's rectangle in screen coordinates; empty when the desktop does not say.
    virtual QRect geometry() const = 0;

signals:
    // The user clicked the icon.
    void activated();
    // A status area came up where there was none.
    void appeared();
};

// The desktop's own status area, through QSystemTrayIcon. Needs a QApplication.
std::unique_ptr<TrayIcon> makeSystemTrayIcon(QObject* parent = nullptr);

// A tray icon that exists only in the process: tests press it.
class FakeTrayIcon final : public TrayIcon {
    Q_OBJECT
public:
    explicit FakeTrayIcon(bool available = true, QRect geometry = {}, QObject* parent = nullptr)
        : TrayIcon(parent), available_(available), geometry_(geometry) {}

    void setContextMenu(std::vector<MenuEntry>) override {}
    bool isAvailable() const override { return available_; }
    void show(const QIcon&, const QString& toolTip) override {
        visible_ = true;
        toolTip_ = toolTip;
    }
    void setToolTip(const QString& toolTip) override { toolTip_ = toolTip; }
    void hide() override { visible_ = false; }
    QRect geometry() const override { return geometry_; }

    bool isVisible() const { return visible_; }
    const QString& toolTip() const { return toolTip_; }
    void click() { emit activated(); }
    void comeUp() {
        available_ = true;
        emit appeared();
    }

private:
    bool available_;
    QRect geometry_;
    bool visible_ = false;
    QString toolTip_;
};

} // namespace platform::tray
