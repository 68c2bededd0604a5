#include "platform/discovery/ServiceDiscovery.h"
#include "tools/harness/EventLoopWait.h"
#include "tools/harness/SessionBus.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDir>
#include <QObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace platform::discovery;
using harness::waitFor;

const QString kPublishedType = QStringLiteral("_brenmoralix._tcp");

// Avahi's daemon holding its name on the bus and answering nothing: each call waits for good.
class SilentAvahi : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Avahi.Server")
public:
    int asked = 0;

public slots:
    int GetState() {
        ++asked;
        setDelayedReply(true);
        return 0;
    }
};

bool publishedInto(const QTemporaryDir& folder) {
    return !QDir(folder.path()).entryList(QDir::Files).isEmpty();
}

// Without Avahi's name on the bus the loopback registry stands in. With the name, Avahi is chosen on
// the bus's word alone: a daemon that holds the name but does not answer neither holds up the
// choice (its state is asked afterwards, without waiting) nor sends this Mac's services to the
// loopback registry, where no other Mac would find them.
TEST(ServiceDiscoveryChoiceTest, AvahisNameOnTheBusChoosesAvahiWithoutWaitingForTheDaemon) {
    harness::SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    QString error;
    {
        QTemporaryDir folder;
        const auto discovery = serviceDiscoveryOn(bus.connection(), folder.path());
        const auto published = discovery->publish(kPublishedType, 4242, {}, &error);
        ASSERT_TRUE(published) << error.toStdString();
        EXPECT_TRUE(publishedInto(folder));
    }

    // The silent daemon answers on a connection of its own, served by this thread: a call made from
    // here that waited for its answer would wait in vain.
    QDBusConnection daemon = QDBusConnection::connectToBus(bus.address(), QStringLiteral("silent-avahi"));
    SilentAvahi avahi;
    ASSERT_TRUE(daemon.registerObject(QStringLiteral("/"), &avahi, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(daemon.registerService(QStringLiteral("org.freedesktop.Avahi")));
    {
        QTemporaryDir folder;
        const auto discovery = serviceDiscoveryOn(bus.connection(), folder.path());
        const auto published = discovery->publish(kPublishedType, 4242, {}, &error);
        ASSERT_TRUE(published) << error.toStdString();
        ASSERT_TRUE(waitFor([&] { return avahi.asked >= 1; }, 30000));
        EXPECT_FALSE(publishedInto(folder));
    }
    daemon.unregisterService(QStringLiteral("org.freedesktop.Avahi"));
    QDBusConnection::disconnectFromBus(QStringLiteral("silent-avahi"));
}

} // namespace

#include "ServiceDiscoveryChoiceTest.moc"
