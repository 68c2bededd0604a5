/*
 * Collects the words a program shows by walking its accessible tree over D-Bus. The constructor
 * publishes the object that announces a running screen reader. After that, names() finds the
 * connection that owns the program's tree and collect() recurses from the root, with two blocking
 * calls per item. A call that fails adds nothing and stops nothing, so an empty result can mean no
 * tree, no answer, or items without text.
 */
#include "tools/harness/ScreenReader.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace harness {

namespace {

const QString kRoot = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
// Deeper than any window's items nest; a bound on a tree that refers back to itself.
constexpr int kDepthLimit = 64;
// Applies to each call, not to a whole walk, so a program that stops answering can hold names() up
// for several times this long.
constexpr int kCallTimeoutMs = 10000;

QDBusMessage call(const QDBusConnection& bus, const QString& owner, const QString& path, const QString& interface,
                  const QString& method, const QVariantList& arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(owner, path, interface, method);
    message.setArguments(arguments);
    return bus.call(message, QDBus::Block, kCallTimeoutMs);
}

// An accessible's children: an array of (bus name, object path) pairs.
QStringList childPaths(const QDBusMessage& reply) {
    QStringList paths;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return paths;
    const QDBusArgument children = reply.arguments().constFirst().value<QDBusArgument>();
    children.beginArray();
    while (!children.atEnd()) {
        QString owner;
        QDBusObjectPath path;
        children.beginStructure();
        children >> owner >> path;
        children.endStructure();
        // The owner is read to get past it in the structure but not kept: collect() sends the
        // calls for a child to the connection the walk began on.
        paths.append(path.path());
    }
    children.endArray();
    return paths;
}

} // namespace

ScreenReader::ScreenReader(const QDBusConnection& bus, const QString& address) : bus_(bus) {
    new screenreader::BusAdaptor(this, address);
    new screenreader::StatusAdaptor(this);
    // The object goes first and the name second, so a client that sees the name appear finds the
    // object there. If the object cannot be registered, the name is not requested.
    serving_ = bus_.registerObject(QStringLiteral("/org/a11y/bus"), this, QDBusConnection::ExportAdaptors) &&
               bus_.registerService(QStringLiteral("org.a11y.Bus"));
}

QString ScreenReader::treeOwner(qint64 pid) {
    const QDBusReply<QStringList> names = bus_.interface()->registeredServiceNames();
    if (!names.isValid())
        return {};
    // The program holds two connections to the bus (its session's and its accessibility one's):
    // the tree is on the one that answers for its root.
    for (const QString& name : names.value()) {
        // Names starting with a colon are the bus's unique connection names. Skipping the
        // well-known ones avoids asking the same connection twice.
        if (!name.startsWith(QLatin1Char(':')) || bus_.interface()->servicePid(name).value() != quint32(pid))
            continue;
        const QDBusMessage reply = call(bus_, name, kRoot, kAccessible, QStringLiteral("GetChildren"));
        if (reply.type() == QDBusMessage::ReplyMessage)
            return name;
    }
    return {};
}

void ScreenReader::collect(const QString& owner, const QString& path, int depth, QStringList& names) {
    if (depth > kDepthLimit)
        return;
    const QDBusMessage name = call(bus_, owner, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                   QStringLiteral("Get"), {kAccessible, QStringLiteral("Name")});
    // An item without a name, or whose name cannot be read, is left out of the list, but its
    // children are still visited.
    if (name.type() == QDBusMessage::ReplyMessage && !name.arguments().isEmpty()) {
        const QString text = name.arguments().constFirst().value<QDBusVariant>().variant().toString();
        if (!text.isEmpty())
            names.append(text);
    }
    for (const QString& child : childPaths(call(bus_, owner, path, kAccessible, QStringLiteral("GetChildren"))))
        collect(owner, child, depth + 1, names);
}

QStringList ScreenReader::names(qint64 pid) {
    QStringList found;
    const QString owner = treeOwner(pid);
    if (!owner.isEmpty())
        collect(owner, kRoot, 0, found);
    return found;
}

} // namespace harness
