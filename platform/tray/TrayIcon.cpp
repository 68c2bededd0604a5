#include "platform/tray/TrayIcon.h"

#include <QMenu>
#include <QSystemTrayIcon>

namespace platform::tray {
namespace {

class SystemTrayIcon final : public TrayIcon {
public:
    explicit SystemTrayIcon(QObject* parent) : TrayIcon(parent), icon_(this) {
        connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // A context-menu request shows the menu instead, once the icon has one.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick ||
                (reason == QSystemTrayIcon::Context && !menu_))
                emit activated();
        });
    }

    void setContextMenu(std::vector<MenuEntry> entries) override {
        // Made only when asked for: without a status area the application has no widget at all.
        if (!menu_)
            menu_ = std::make_unique<QMenu>();
        menu_->clear();
        for (MenuEntry& entry : entries)
            menu_->addAction(entry.title, this, std::move(entry.action));
        icon_.setContextMenu(menu_.get());
    }
    bool isAvailable() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }
    void show(const QIcon& icon, const QString& toolTip) override {
        icon_.setIcon(icon);
        icon_.setToolTip(toolTip);
        icon_.show();
    }
    void setToolTip(const QString& toolTip) override { icon_.setToolTip(toolTip); }
    void hide() override { icon_.hide(); }
    QRect geometry() const override { return icon_.geometry(); }

private:
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon icon_;
};

} // namespace

std::unique_ptr<TrayIcon> makeSystemTrayIcon(QObject* parent) {
    return std::make_unique<SystemTrayIcon>(parent);
}

} // namespace platform::tray

#include "moc_TrayIcon.cpp"
