#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

// What a program on a test's desktop shows in words, read as a screen reader reads it: through the
// accessibility bus (AT-SPI). A desktop's org.a11y.Bus hands the bus's address to its applications
// and says whether a screen reader runs; this one, served on the test's private session bus, says
// one does and hands out that same bus, so Qt's applications put their windows' items on it.

namespace harness {

class ScreenReader : public QObject {
    Q_OBJECT

public:
    // Serves org.a11y.Bus on `bus`, whose address is `address`. Programs started on it afterwards
    // expose what they show.
    ScreenReader(const QDBusConnection& bus, const QString& address);
    bool isServing() const { return serving_; }

    // The names of the accessible items of the program `pid`'s windows (a text's name is its text),
    // depth first in the order the windows lay them out; empty while it exposes none.
    QStringList names(qint64 pid);

private:
    // The program's connection that serves the accessible tree; empty while there is none.
    QString treeOwner(qint64 pid);
    void collect(const QString& owner, const QString& path, int depth, QStringList& names);

    QDBusConnection bus_;
    bool serving_ = false;
};

namespace screenreader {

// org.a11y.Bus: the address of the accessibility bus.
class BusAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.a11y.Bus")
public:
    BusAdaptor(QObject* parent, QString address) : QDBusAbstractAdaptor(parent), address_(std::move(address)) {}
public slots:
    QString GetAddress() { return address_; }

private:
    QString address_;
};

// org.a11y.Status: a screen reader runs.
class StatusAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.a11y.Status")
    Q_PROPERTY(bool IsEnabled READ isEnabled)
    Q_PROPERTY(bool ScreenReaderEnabled READ isEnabled)
public:
    explicit StatusAdaptor(QObject* parent) : QDBusAbstractAdaptor(parent) {}
    bool isEnabled() const { return true; }
};

} // namespace screenreader

} // namespace harness
