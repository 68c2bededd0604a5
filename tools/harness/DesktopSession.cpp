/*
 * Builds a private desktop from Xlib and Qt D-Bus calls: an Xvfb server with window lookup, pixel
 * capture and synthetic input, an XEmbed tray, and a status notifier watcher that reads and drives
 * an application's tray item. Programs join it through desktopEnvironment, which hands them the
 * display name and bus address. The X classes hang on a connection pointer that stays null when
 * start-up fails, and their methods that talk to X test it first. The watcher keeps items and
 * their senders in two parallel lists, and its queries and clicks go to the first item as blocking
 * calls.
 */
#include "tools/harness/DesktopSession.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QSet>
#include <QUuid>

#include <bit>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace harness {
namespace {

// Windows come and go while the test looks at them; a request about one that just went is no error
// of the test's.
int ignoreXErrors(Display*, XErrorEvent*) {
    // Xlib's default handler would end the process. Returning instead lets the failed call report
    // through its own result, such as a zero status from XGetWindowAttributes.
    return 0;
}

} // namespace

// --- X server ------------------------------------------------------------------------------------

XServer::XServer() {
    // -displayfd picks a free display and says which; no TCP, nothing outside this machine.
    server_.start(QStringLiteral("Xvfb"),
                  {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                   QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (!server_.waitForStarted(10000))
        return;
    // Xvfb writes the number to descriptor 1, its standard output, once it accepts connections, so
    // this line is also the signal that it is ready. "99" becomes the name ":99".
    const QString number = firstLineOf(server_, 30000);
    if (number.isEmpty())
        return;
    name_ = QLatin1Char(':') + number;
    // The handler holds for the whole process, so it covers the connection of an XEmbedTray as
    // well.
    XSetErrorHandler(ignoreXErrors);
    display_ = XOpenDisplay(name_.toLocal8Bit().constData());
}

XServer::~XServer() {
    // The connection closes before the server stops: Xlib treats a lost connection as fatal and
    // would end this process.
    if (display_)
        XCloseDisplay(display_);
    stopProcess(server_);
}

QList<unsigned long> XServer::viewableWindows(const QString& title) const {
    QList<unsigned long> found;
    if (!display_)
        return found;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // Only direct children of the root are looked at. That suffices because no window manager is
    // started here to reparent windows into frames.
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
        return found;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        char* name = nullptr;
        if (XFetchName(display_, children[i], &name) && name) {
            if (QString::fromUtf8(name) == title)
                found.append(children[i]);
            XFree(name);
        }
    }
    if (children)
        XFree(children);
    return found;
}

bool XServer::hasDrawn(unsigned long window) const {
    XWindowAttributes attributes;
    if (!display_ || !XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable)
        return false;
    // XGetImage fails on a window that is not viewable, hence the test above; one unmapped since
    // then gives null here.
    XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image)
        return false;
    QSet<unsigned long> colours;
    // Every second pixel in each direction is sampled, at most 550 × 360 for a window of 1100 ×
    // 720, and the scan stops at the third colour, so a drawn window is usually settled early.
    for (int y = 0; y < attributes.height && colours.size() < 3; y += 2) {
        for (int x = 0; x < attributes.width && colours.size() < 3; x += 2)
            colours.insert(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return colours.size() >= 3;
}

// --- XEmbed tray ----------------------------------------------------------------------------------

XEmbedTray::XEmbedTray(const XServer& server) {
    if (server.isRunning())
        display_ = XOpenDisplay(server.displayName().toLocal8Bit().constData());
}

// The X server should still be running at this point, so a tray must be destroyed before the
// XServer it was made from.
XEmbedTray::~XEmbedTray() {
    if (display_)
        XCloseDisplay(display_);
}

bool XEmbedTray::comeUp() {
    if (!display_)
        return false;
    const Window root = DefaultRootWindow(display_);
    // The S0 suffix is the screen number, matching the single screen 0 that Xvfb is started with.
    const Atom selection = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
    // Never mapped: the window exists to own the selection and to be the address for dock
    // requests.
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, selection, window_, CurrentTime);
    // XSetSelectionOwner reports no result, so the owner is asked for again.
    if (XGetSelectionOwner(display_, selection) != window_)
        return false;
    // Applications already running learn of a new tray from this MANAGER message, which carries a
    // timestamp, the selection and its owner, in that order.
    XEvent announcement{};
    announcement.xclient.type = ClientMessage;
    announcement.xclient.window = root;
    announcement.xclient.message_type = XInternAtom(display_, "MANAGER", False);
    announcement.xclient.format = 32;
    announcement.xclient.data.l[0] = CurrentTime;
    announcement.xclient.data.l[1] = static_cast<long>(selection);
    announcement.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(display_, root, False, StructureNotifyMask, &announcement);
    XFlush(display_);
    return true;
}

bool XEmbedTray::dockRequested() {
    if (!display_)
        return false;
    const Atom opcode = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
    constexpr long kRequestDock = 0;
    // XPending keeps the loop from blocking when the queue is empty. Events read here are gone, so
    // the answer is latched in dockRequested_ and stays true on later calls.
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ClientMessage && event.xclient.message_type == opcode &&
            event.xclient.data.l[1] == kRequestDock)
            dockRequested_ = true;
    }
    return dockRequested_;
}

QImage XServer::grab(unsigned long window) const {
    XWindowAttributes attributes;
    if (!display_ || !XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable)
        return {};
    XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image)
        return {};
    // A channel of a true-colour pixel, scaled to 8 bits whatever the visual's depth.
    const auto channel = [](unsigned long pixel, unsigned long mask) {
        // An empty mask would mean a shift by the full width of the type and a division by zero.
        if (mask == 0)
            return 0;
        // With mask 0xf800 the shift is 11, so a full five-bit value of 31 becomes 31 * 255 / 31 =
        // 255. With an eight-bit mask the value comes out unchanged.
        const unsigned long value = (pixel & mask) >> std::countr_zero(mask);
        return int(value * 255 / (mask >> std::countr_zero(mask)));
    };
    QImage picture(attributes.width, attributes.height, QImage::Format_RGB32);
    for (int y = 0; y < attributes.height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            line[x] = qRgb(channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                           channel(pixel, image->blue_mask));
        }
    }
    XDestroyImage(image);
    return picture;
}

bool XServer::requestClose(unsigned long window) const {
    if (!display_)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // Success means the event was sent, not that the window closed; the program may take its time
    // or refuse, so callers have to watch for the window to go.
    const bool sent = XSendEvent(display_, window, False, NoEventMask, &event) != 0;
    XFlush(display_);
    return sent;
}

bool XServer::click(unsigned long window, int x, int y, unsigned button) const {
    if (!display_)
        return false;
    Window root = DefaultRootWindow(display_);
    int rootX = 0;
    int rootY = 0;
    Window child = 0;
    // The events carry both window and root coordinates. For a window at (50, 40), the point (112,
    // 228) becomes (162, 268) on the root.
    XTranslateCoordinates(display_, window, root, x, y, &rootX, &rootY, &child);
    // Buttons count from 1, and the X masks cover 1 to 5: button 3 shifts Button1Mask by two,
    // giving Button3Mask.
    const unsigned heldMask = Button1Mask << (button - 1);
    // A failed send makes the result false, but the remaining events still go out, so a press is
    // not left without its release.
    bool sent = true;
    for (const int type : {MotionNotify, ButtonPress, ButtonRelease}) {
        XEvent event{};
        if (type == MotionNotify) {
            event.xmotion.type = MotionNotify;
            event.xmotion.window = window;
            event.xmotion.root = root;
            event.xmotion.x = x;
            event.xmotion.y = y;
            event.xmotion.x_root = rootX;
            event.xmotion.y_root = rootY;
            event.xmotion.same_screen = True;
        } else {
            event.xbutton.type = type;
            event.xbutton.window = window;
            event.xbutton.root = root;
            event.xbutton.x = x;
            event.xbutton.y = y;
            event.xbutton.x_root = rootX;
            event.xbutton.y_root = rootY;
            event.xbutton.button = button;
            // X reports the buttons held just before the event: none for the press, the button
            // itself for the release.
            event.xbutton.state = type == ButtonRelease ? heldMask : 0;
            event.xbutton.same_screen = True;
        }
        // No mask: the event goes to the program that made the window, whatever it selected.
        sent = XSendEvent(display_, window, False, NoEventMask, &event) != 0 && sent;
        XFlush(display_);
    }
    return sent;
}

bool XServer::pressKey(unsigned long window, const QString& key, Qt::KeyboardModifiers modifiers) const {
    if (!display_)
        return false;
    // Names are case-sensitive: "Return" is known, "return" is not. The event carries a key code
    // rather than a symbol, so "A" without ShiftModifier presses the same key as "a" and arrives
    // as "a".
    const KeySym symbol = XStringToKeysym(key.toLatin1().constData());
    const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display_, symbol);
    if (code == 0)
        return false;
    unsigned state = 0;
    if (modifiers & Qt::ShiftModifier)
        state |= ShiftMask;
    if (modifiers & Qt::ControlModifier)
        state |= ControlMask;
    if (modifiers & Qt::AltModifier)
        state |= Mod1Mask;
    bool sent = true;
    for (const int type : {KeyPress, KeyRelease}) {
        XEvent event{};
        event.xkey.type = type;
        event.xkey.window = window;
        event.xkey.root = DefaultRootWindow(display_);
        event.xkey.time = CurrentTime;
        event.xkey.state = state;
        event.xkey.keycode = code;
        event.xkey.same_screen = True;
        sent = XSendEvent(display_, window, False, NoEventMask, &event) != 0 && sent;
        XFlush(display_);
    }
    return sent;
}

// --- status area ---------------------------------------------------------------------------------

StatusNotifierWatcher::StatusNotifierWatcher(const QDBusConnection& bus) : bus_(bus) {
    // The object is exported before the name is claimed, so an application that reacts to the name
    // appearing finds the object in place. Claiming fails when the name already has an owner on
    // this bus.
    serving_ = bus_.registerObject(QStringLiteral("/StatusNotifierWatcher"), this,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                       QDBusConnection::ExportAllProperties) &&
               bus_.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    // An item goes with its application, as a desktop's watcher forgets it: an application started
    // again is the first item again.
    senders_.setConnection(bus_);
    senders_.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    connect(&senders_, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString& sender) {
        // Both lists shrink at the same index to stay paired. Walking backwards keeps the indices
        // still to be visited valid: with items 0 and 2 of one sender, removing 2 leaves 0 where
        // it was.
        for (qsizetype i = itemSenders_.size() - 1; i >= 0; --i) {
            if (itemSenders_[i] != sender)
                continue;
            const QString item = items_.takeAt(i);
            itemSenders_.removeAt(i);
            emit StatusNotifierItemUnregistered(item);
        }
        senders_.removeWatchedService(sender);
    });
}

void StatusNotifierWatcher::RegisterStatusNotifierItem(const QString& service) {
    items_.append(service);
    // message() is valid only while a D-Bus call is being handled, so this slot must not be called
    // directly from C++. The sender is the caller's unique bus name, such as ":1.7".
    itemSenders_.append(message().service());
    senders_.addWatchedService(message().service());
    emit StatusNotifierItemRegistered(service);
}

void StatusNotifierWatcher::RegisterStatusNotifierHost(const QString&) {
    emit StatusNotifierHostRegistered();
}

// Needs at least one item. Direct callers test items_, and the menu methods get here only after
// itemProperty has returned a menu path. A path "/item" registered by ":1.7" gives (":1.7",
// "/item").
std::pair<QString, QString> StatusNotifierWatcher::itemAddress() const {
    // An item registers either its bus name (served at the usual path) or a path of the caller.
    const QString& registered = items_.constFirst();
    if (registered.startsWith(QLatin1Char('/')))
        return {itemSenders_.constFirst(), registered};
    return {registered, QStringLiteral("/StatusNotifierItem")};
}

bool StatusNotifierWatcher::activateFirstItem(int x, int y) {
    if (items_.isEmpty())
        return false;
    const auto [service, path] = itemAddress();
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.kde.StatusNotifierItem"),
                                                       QStringLiteral("Activate"));
    call.setArguments({x, y});
    // A timeout or a refusal comes back as an error message, so only a true reply counts. The
    // event loop does not run during the wait.
    return bus_.call(call, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
}

QVariant StatusNotifierWatcher::itemProperty(const QString& name) {
    if (items_.isEmpty())
        return {};
    const auto [service, path] = itemAddress();
    // A plain property read; QDBusInterface would cache an introspection of the item for the
    // process's lifetime.
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get.setArguments({QStringLiteral("org.kde.StatusNotifierItem"), name});
    const QDBusMessage reply = bus_.call(get, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    // Get wraps its result in a D-Bus variant; callers receive the value inside.
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

QString StatusNotifierWatcher::firstItemId() {
    return itemProperty(QStringLiteral("Id")).toString();
}

QString StatusNotifierWatcher::firstItemToolTip() {
    // (sa(iiay)ss): the icon's name, its pixmaps, the title and a description.
    const QVariant toolTip = itemProperty(QStringLiteral("ToolTip"));
    if (!toolTip.canConvert<QDBusArgument>())
        return {};
    const QDBusArgument argument = toolTip.value<QDBusArgument>();
    QString iconName;
    QString title;
    argument.beginStructure();
    argument >> iconName;
    argument.beginArray();
    // The pixmaps are read and dropped because the title comes after them in the stream and can't
    // be reached otherwise.
    while (!argument.atEnd()) {
        int width = 0;
        int height = 0;
        QByteArray pixels;
        argument.beginStructure();
        argument >> width >> height >> pixels;
        argument.endStructure();
    }
    argument.endArray();
    QString description;
    argument >> title >> description;
    // Each structure entered is left again: the reader keeps a step of its own per level until then.
    argument.endStructure();
    return title;
}

namespace {

// One node of a dbusmenu layout, (ia{sv}av): its id, its properties and its children, each a
// variant holding a node of its own.
void readMenuNode(const QDBusArgument& node, QList<std::pair<int, QString>>& entries) {
    int id = 0;
    QVariantMap properties;
    // Reading moves the argument's position even though it is const, so the steps must follow the
    // signature exactly: id, property map, children.
    node.beginStructure();
    node >> id;
    node.beginMap();
    while (!node.atEnd()) {
        QString key;
        QDBusVariant value;
        node.beginMapEntry();
        node >> key >> value;
        node.endMapEntry();
        properties.insert(key, value.variant());
    }
    node.endMap();
    // A node without a label, such as a separator, adds no entry, but its children are still read.
    // Parents precede their children in the list, and "&Open Dashboard" is stored as "Open
    // Dashboard".
    if (properties.contains(QStringLiteral("label")))
        entries.append({id, properties.value(QStringLiteral("label")).toString().remove(QLatin1Char('&'))});
    node.beginArray();
    while (!node.atEnd()) {
        QDBusVariant child;
        node >> child;
        readMenuNode(child.variant().value<QDBusArgument>(), entries);
    }
    node.endArray();
    node.endStructure();
}

} // namespace

QList<std::pair<int, QString>> StatusNotifierWatcher::menuEntries() {
    const QString menuPath = itemProperty(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    if (menuPath.isEmpty())
        return {};
    QDBusMessage call = QDBusMessage::createMethodCall(
        itemAddress().first, menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
    // Parent 0 is the root of the menu, depth -1 asks for all levels, and an empty list of names
    // asks for all properties.
    call.setArguments({0, -1, QStringList()});
    const QDBusMessage reply = bus_.call(call, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
        return {};
    QList<std::pair<int, QString>> entries;
    // The reply holds the layout's revision first and the root node second.
    readMenuNode(reply.arguments().at(1).value<QDBusArgument>(), entries);
    return entries;
}

QStringList StatusNotifierWatcher::menuLabels() {
    QStringList labels;
    for (const auto& entry : menuEntries())
        labels.append(entry.second);
    return labels;
}

bool StatusNotifierWatcher::chooseMenuEntry(const QString& label) {
    const QString menuPath = itemProperty(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    // Ids are fetched afresh for each choice, since an application may renumber its menu. With
    // duplicate labels the first match is the one clicked.
    for (const auto& [id, entryLabel] : menuEntries()) {
        if (entryLabel != label)
            continue;
        QDBusMessage call = QDBusMessage::createMethodCall(
            itemAddress().first, menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
        // The timestamp has to be unsigned to match the method's signature; a plain 0 would be
        // sent as a signed integer.
        call.setArguments({id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
        // A reply confirms that the click was delivered; what it opens may appear later.
        return bus_.call(call, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
    }
    return false;
}

QProcessEnvironment desktopEnvironment(const XServer& x, const SessionBus& bus, QProcessEnvironment base) {
    QProcessEnvironment env = std::move(base);
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("DISPLAY"), x.displayName());
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    // Touched only when already set, and other options survive:
    // "strict_string_checks=1:detect_leaks=1" becomes "strict_string_checks=0:detect_leaks=1".
    if (env.contains(QStringLiteral("ASAN_OPTIONS")))
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS"))
                       .replace(QStringLiteral("strict_string_checks=1"), QStringLiteral("strict_string_checks=0")));
    return env;
}

} // namespace harness
