#include "platform/tray/TrayIcon.h"

#include <QAbstractNativeEventFilter>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include <functional>

#if defined(BRX_HAVE_XCB) && QT_CONFIG(xcb)
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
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

#if defined(BRX_HAVE_XCB) && QT_CONFIG(xcb)
xcb_connection_t* x11Connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// An atom by its name; none when the server does not know it yet (`onlyIfExists`) or cannot say.
xcb_atom_t atomNamed(xcb_connection_t* connection, const char* name, bool onlyIfExists) {
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, onlyIfExists, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(atom);
    return value;
}

constexpr char kTraySelection[] = "_NET_SYSTEM_TRAY_S0";

// A tray that takes the XEmbed selection announces it to every client with a "MANAGER" message on
// the root window. The filter sees it among the connection's events and lets it pass on to Qt.
class XEmbedTrayWatch final : public QAbstractNativeEventFilter {
public:
    XEmbedTrayWatch(xcb_connection_t* connection, std::function<void()> cameUp)
        : manager_(atomNamed(connection, "MANAGER", false)), selection_(atomNamed(connection, kTraySelection, false)),
          cameUp_(std::move(cameUp)) {
        // Root-window client messages reach only connections that chose structure events there;
        // added to what the connection already chose, which stays as it is.
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, root), nullptr);
        const uint32_t mask = (attributes ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        std::free(attributes);
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection);
        qGuiApp->installNativeEventFilter(this);
    }
    ~XEmbedTrayWatch() override {
        if (qGuiApp)
            qGuiApp->removeNativeEventFilter(this);
    }
    XEmbedTrayWatch(const XEmbedTrayWatch&) = delete;
    XEmbedTrayWatch& operator=(const XEmbedTrayWatch&) = delete;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t" || manager_ == XCB_ATOM_NONE)
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return false;
        const auto* client = static_cast<const xcb_client_message_event_t*>(message);
        if (client->type == manager_ && client->format == 32 && client->data.data32[1] == selection_)
            cameUp_();
        return false;
    }

private:
    xcb_atom_t manager_;
    xcb_atom_t selection_;
    std::function<void()> cameUp_;
};
#endif

// An XEmbed system tray: a window owns the screen's "_NET_SYSTEM_TRAY_S0" selection.
bool xembedTrayPresent() {
#if defined(BRX_HAVE_XCB) && QT_CONFIG(xcb)
    xcb_connection_t* connection = x11Connection();
    if (!connection)
        return false;
    const xcb_atom_t selection = atomNamed(connection, kTraySelection, true);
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
#if defined(BRX_HAVE_XCB) && QT_CONFIG(xcb)
        if (xcb_connection_t* connection = x11Connection())
            xembedWatch_ = std::make_unique<XEmbedTrayWatch>(connection, [this] { emit appeared(); });
#endif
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
    bool isAvailable() const override {
        return statusNotifierWatcherRegistered() || xembedTrayPresent();
    }
    void show(const QIcon& icon, const QString& toolTip) override {
        QSystemTrayIcon& shown = this->icon();
        shown.setIcon(icon);
        shown.setToolTip(toolTip);
        shown.show();
    }
    void setToolTip(const QString& toolTip) override {
        // Each change is a signal on the session bus that wakes the desktop's status area and the
        // application's bus thread: one is sent only when the text does change, not with every
        // reading that leaves it as it was.
        if (icon_ && icon_->toolTip() != toolTip)
            icon_->setToolTip(toolTip);
    }
    void hide() override {
        if (icon_)
            icon_->hide();
    }
    QRect geometry() const override {
        return icon_ ? icon_->geometry() : QRect();
    }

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
#if defined(BRX_HAVE_XCB) && QT_CONFIG(xcb)
    std::unique_ptr<XEmbedTrayWatch> xembedWatch_;
#endif
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
};

} // namespace

std::unique_ptr<TrayIcon> makeSystemTrayIcon(QObject* parent) {
    return std::make_unique<SystemTrayIcon>(parent);
}

} // namespace platform::tray

#include "moc_TrayIcon.cpp"
