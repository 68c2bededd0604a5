/*
 * Checks that DesktopColorScheme reads the desktop's dark or light preference over D-Bus and
 * follows its changes. A fake portal answers reads and sends change signals on one connection,
 * while the scheme listens on another connection to the same bus. Both run on the test's thread,
 * so nothing arrives unless waitFor turns the event loop. A second test checks the mapping of
 * portal values without a bus.
 */
#include "platform/appearance/DesktopColorScheme.h"
#include "tools/harness/SessionBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

using platform::appearance::DesktopColorScheme;

namespace {

// The part of the XDG desktop portal that a desktop's appearance settings go through.
class FakePortalSettings : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // The object is registered before the service name, so whoever sees the name appear finds the
    // object there. If the object fails to register, the name is not claimed.
    FakePortalSettings(QDBusConnection bus, uint scheme) : bus_(bus), scheme_(scheme) {
        serving_ = bus_.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), this,
                                       QDBusConnection::ExportAllSlots) &&
                   bus_.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }
    bool isServing() const { return serving_; }

    // What the desktop does when the user switches its scheme.
    void change(uint scheme) {
        // Stored before the signal goes out, so a read that follows the signal gets the new value.
        scheme_ = scheme;
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        // The QDBusVariant wrapper makes the third argument a D-Bus variant rather than a bare
        // uint.
        signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
               << QVariant::fromValue(QDBusVariant(scheme));
        bus_.send(signal);
    }

public slots:
    // Exported as a D-Bus method under this very name. Any other key is answered with a text, not
    // a number.
    QDBusVariant ReadOne(const QString& nameSpace, const QString& key) {
        if (nameSpace == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme"))
            return QDBusVariant(scheme_);
        return QDBusVariant(QString());
    }

private:
    QDBusConnection bus_;
    uint scheme_;
    bool serving_ = false;
};

bool waitFor(const std::function<bool()>& condition) {
    const QDeadlineTimer deadline(30000);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Asked once more, so a condition met in the last pass before the deadline still counts.
    return condition();
}

TEST(DesktopColorSchemeTest, ReadsThePortalsSchemeAndFollowsItsChanges) {
    harness::SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    // The portal lives in another process on a real desktop: a connection of its own here.
    const QDBusConnection desktop = QDBusConnection::connectToBus(bus.address(), QStringLiteral("desktop"));
    FakePortalSettings portal(desktop, 1);
    ASSERT_TRUE(portal.isServing());

    DesktopColorScheme scheme(bus.connection());
    QSignalSpy changes(&scheme, &DesktopColorScheme::changed);
    ASSERT_TRUE(waitFor([&] { return scheme.prefersDark().has_value(); }));
    EXPECT_EQ(scheme.prefersDark(), true);

    portal.change(2);
    // An empty optional does not equal false, so this waits for a stated light preference.
    ASSERT_TRUE(waitFor([&] { return scheme.prefersDark() == false; }));
    portal.change(0); // no preference: the desktop says nothing
    ASSERT_TRUE(waitFor([&] { return !scheme.prefersDark().has_value(); }));
    // One change for each step: unset to dark, dark to light, light to unset.
    EXPECT_EQ(changes.size(), 3);
    // Qt keeps a named connection until it is disconnected, and would hand it out again to a later
    // connectToBus with that name.
    QDBusConnection::disconnectFromBus(QStringLiteral("desktop"));
}

TEST(DesktopColorSchemeTest, PortalValues) {
    EXPECT_EQ(DesktopColorScheme::fromPortalValue(QVariant(uint(1))), true);
    EXPECT_EQ(DesktopColorScheme::fromPortalValue(QVariant(uint(2))), false);
    EXPECT_EQ(DesktopColorScheme::fromPortalValue(QVariant(uint(0))), std::nullopt);
    EXPECT_EQ(DesktopColorScheme::fromPortalValue(QVariant::fromValue(QDBusVariant(uint(1)))), true);
    // A value that is not a number counts as no preference, even when its text reads like one.
    EXPECT_EQ(DesktopColorScheme::fromPortalValue(QVariant(QStringLiteral("dark"))), std::nullopt);
}

} // namespace

#include "DesktopColorSchemeTest.moc"
