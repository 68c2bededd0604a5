#pragma once

#include <QIcon>
#include <QObject>
#include <QRect>
#include <QString>

#include <memory>

namespace platform::tray {

// The application's item in the desktop's status area (the macOS menu-bar extra). A click asks for
// the panel; where it sits on screen tells the panel where to drop down.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~TrayIcon() override = default;

    // False when the desktop has no status area to put an icon in (a plain X server, headless).
    virtual bool isAvailable() const = 0;
    virtual void show(const QIcon& icon, const QString& toolTip) = 0;
    virtual void hide() = 0;
    // The icon's rectangle in screen coordinates; empty when the desktop does not say.
    virtual QRect geometry() const = 0;

signals:
    // The user clicked the icon.
    void activated();
};

// The desktop's own status area, through QSystemTrayIcon. Needs a QApplication.
std::unique_ptr<TrayIcon> makeSystemTrayIcon(QObject* parent = nullptr);

// A tray icon that exists only in the process: tests press it.
class FakeTrayIcon final : public TrayIcon {
    Q_OBJECT
public:
    explicit FakeTrayIcon(bool available = true, QRect geometry = {}, QObject* parent = nullptr)
        : TrayIcon(parent), available_(available), geometry_(geometry) {}

    bool isAvailable() const override { return available_; }
    void show(const QIcon&, const QString& toolTip) override {
        visible_ = true;
        toolTip_ = toolTip;
    }
    void hide() override { visible_ = false; }
    QRect geometry() const override { return geometry_; }

    bool isVisible() const { return visible_; }
    const QString& toolTip() const { return toolTip_; }
    void click() { emit activated(); }

private:
    bool available_;
    QRect geometry_;
    bool visible_ = false;
    QString toolTip_;
};

} // namespace platform::tray
