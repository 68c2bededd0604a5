#pragma once

#include "tools/harness/SessionBus.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusServiceWatcher>
#include <QImage>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

// A desktop session of the test's own for the real application: an X server (Xvfb) beside a private
// session bus (SessionBus), with or without a status area (a StatusNotifierWatcher that this process serves, as
// KDE Plasma or GNOME's AppIndicator extension do). Nothing reaches the user's own display or bus.

struct _XDisplay;

namespace harness {

// An X server of its own. Needs Xvfb; `isRunning()` is false when it could not start.
class XServer {
public:
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool isRunning() const { return display_ != nullptr; }
    // ":N", for the DISPLAY of the programs started on it.
    QString displayName() const { return name_; }

    // The ids of the mapped (viewable) top-level windows titled `title`.
    QList<unsigned long> viewableWindows(const QString& title) const;
    // Whether the window shows something drawn: more than a couple of colours. A window that was
    // mapped but never drawn holds only its background.
    bool hasDrawn(unsigned long window) const;
    // Asks a window to close, as a window manager's close button does (WM_DELETE_WINDOW).
    bool requestClose(unsigned long window) const;
    // A click at (x, y) in the window (button 1 the left, 3 the right), sent to the program that made
    // it as the server sends one.
    bool click(unsigned long window, int x, int y, unsigned button = 1) const;
    // A key pressed and released while the window holds the keyboard, named as X names its symbols
    // ("Tab", "Menu", "Return", "a", "7"), with modifiers held.
    bool pressKey(unsigned long window, const QString& key, Qt::KeyboardModifiers modifiers = {}) const;
    // The window's content as it is on screen; a null image when it cannot be read.
    QImage grab(unsigned long window) const;

private:
    QProcess server_;
    QString name_;
    ::_XDisplay* display_ = nullptr;
};

// `base` (this process's environment unless given) for a program shown on `x` with `bus` as its
// session bus: the user's own display and bus, and a platform chosen for this process, are not
// passed on. Under AddressSanitizer, the
// strict string checks are off: the X keyboard library copies a length-bounded name with strndup,
// which they take for an overflow, a finding of the X libraries, not ours.
QProcessEnvironment desktopEnvironment(const XServer& x, const SessionBus& bus,
                                       QProcessEnvironment base = QProcessEnvironment::systemEnvironment());

// An XEmbed system tray (the freedesktop.org system-tray protocol that Xfce's panel and older
// desktops speak) on an X server, brought up when the test says: it takes the screen's tray
// selection and announces it on the root window, as a panel does when it starts.
class XEmbedTray {
public:
    explicit XEmbedTray(const XServer& server);
    ~XEmbedTray();
    XEmbedTray(const XEmbedTray&) = delete;
    XEmbedTray& operator=(const XEmbedTray&) = delete;

    // False when the selection could not be taken.
    bool comeUp();
    // Whether an application has asked the tray to dock its icon, from what the server has sent.
    bool dockRequested();

private:
    ::_XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
    bool dockRequested_ = false;
};

// The desktop's status area: the org.kde.StatusNotifierWatcher that applications register their
// items with, and a host that is always there. Activates an item the way a click on it does.
class StatusNotifierWatcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    explicit StatusNotifierWatcher(const QDBusConnection& bus);
    bool isServing() const { return serving_; }

    QStringList registeredItems() const { return items_; }
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

    // Calls Activate(x, y) on the first registered item; false when there is none or the call failed.
    bool activateFirstItem(int x, int y);
    // The Id property of the first registered item.
    QString firstItemId();
    // The title of the first item's tool tip (what the desktop shows over the icon).
    QString firstItemToolTip();
    // The labels of the first item's context menu (as the desktop's menu shows them), in order.
    QStringList menuLabels();
    // Chooses the entry labelled `label` in that menu, as a click on it in the desktop's menu does;
    // false when there is no such entry or the call failed.
    bool chooseMenuEntry(const QString& label);

public slots:
    void RegisterStatusNotifierItem(const QString& service);
    void RegisterStatusNotifierHost(const QString& service);

signals:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

private:
    // The item's bus name and object path, from what it registered.
    std::pair<QString, QString> itemAddress() const;
    // A property of the first item; invalid when it cannot be read.
    QVariant itemProperty(const QString& name);
    // The menu's entries (id and label) from its com.canonical.dbusmenu layout.
    QList<std::pair<int, QString>> menuEntries();

    QDBusConnection bus_;
    bool serving_ = false;
    QStringList items_;
    QStringList itemSenders_;
    QDBusServiceWatcher senders_;
};

} // namespace harness
