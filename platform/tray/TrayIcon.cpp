#include "platform/tray/TrayIcon.h"

#include <QSystemTrayIcon>

namespace platform::tray {
namespace {

class SystemTrayIcon final : public TrayIcon {
public:
    explicit SystemTrayIcon(QObject* parent) : TrayIcon(parent), icon_(this) {
        connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // A context-menu request is a click too: the panel is the icon's only menu.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context ||
                reason == QSystemTrayIcon::DoubleClick)
                emit activated();
        });
    }

    bool isAvailable() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }
    void show(const QIcon& icon, const QString& toolTip) override {
        icon_.setIcon(icon);
        icon_.setToolTip(toolTip);
        icon_.show();
    }
    void hide() override { icon_.hide(); }
    QRect geometry() const override { return icon_.geometry(); }

private:
    QSystemTrayIcon icon_;
};

} // namespace

std::unique_ptr<TrayIcon> makeSystemTrayIcon(QObject* parent) {
    return std::make_unique<SystemTrayIcon>(parent);
}

} // namespace platform::tray
