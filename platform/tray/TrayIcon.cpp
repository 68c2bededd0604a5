#include "platform/tray/TrayIcon.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#if defined(BRX_HAVE_XCB) && QT_CONFIG(xcb)
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#endif

namespace platform::tray {
namespace {

// The desktop's status area as StatusNotifierItem hosts (KDE Plasma, GNOME's AppIndicator
// extension, Xfce's status tray) publish it on the session bus.
const QString kStatusNotifierWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

bool statusNotifierWatcherRegistered() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(kStatusNotifierWatcher);
}

// An XEmbed system tray: a window owns the screen's "_NET_SYSTEM_TRAY_S0" selection.
bool xembedTrayPresent() {
#if defined(BRX_HAVE_XCB) && QT_CONFIG(xcb)
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return false;
    static const char name[] = "_NET_SYSTEM_TRAY_S0";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof(name) - 1, name), nullptr);
    if (!atom)
        return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    const bool present = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return present;
#else
    return false;
#endif
}

// The icon itself is made only when it is first shown: Qt decides once per process, when its first
// tray icon is made, whether the desktop's status area speaks D-Bus; made before that status area
// came up, an icon could never move into it.
class SystemTrayIcon final : public TrayIcon {
public:
    explicit SystemTrayIcon(QObject* parent)
        : TrayIcon(parent),
          watcher_(kStatusNotifierWatcher, QDBusConnection::sessionBus(), QDBusServiceWatcher::WatchForRegistration) {
        connect(&watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { emit appeared(); });
    }

    void setContextMenu(std::vector<MenuEntry> entries) override {
        // Made only when asked for: without a status area the application has no widget at all.
        if (!menu_)
            menu_ = std::make_unique<QMenu>();
        menu_->clear();
        for (MenuEntry& entry : entries)
            menu_->addAction(entry.title, this, std::move(entry.action));
        if (icon_)
            icon_->setContextMenu(menu_.get());
    }
    bool isAvailable() const override { return statusNotifierWatcherRegistered() || xembedTrayPresent(); }
    void show(const QIcon& icon, const QString& toolTip) override {
        QSystemTrayIcon& shown = this->icon();
        shown.setIcon(icon);
        shown.setToolTip(toolTip);
        shown.show();
    }
    void setToolTip(const QString& toolTip) override {
        if (icon_)
            icon_->setToolTip(toolTip);
    }
    void hide() override {
        if (icon_)
            icon_->hide();
    }
    QRect geometry() const override { return icon_ ? icon_->geometry() : QRect(); }

private:
    QSystemTrayIcon& icon() {
        if (!icon_) {
            icon_ = std::make_unique<QSystemTrayIcon>();
            connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
                // A context-menu request shows the menu instead, once the icon has one.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick ||
                    (reason == QSystemTrayIcon::Context && !menu_))
                    emit activated();
            });
            if (menu_)
                icon_->setContextMenu(menu_.get());
        }
        return *icon_;
    }

    QDBusServiceWatcher watcher_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
};

} // namespace

std::unique_ptr<TrayIcon> makeSystemTrayIcon(QObject* parent) {
    return std::make_unique<SystemTrayIcon>(parent);
}

} // namespace platform::tray

#include "moc_TrayIcon.cpp"
