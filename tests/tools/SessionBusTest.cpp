#include "tools/harness/SessionBus.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Sets an environment variable for the life of the object, as the bus program inherits it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const QByteArray& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), previous_(qgetenv(name)) {
        qputenv(name_, value);
    }
    ~ScopedVariable() {
        if (had_)
            qputenv(name_, previous_);
        else
            qunsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    bool had_;
    QByteArray previous_;
};

// A notification server installed on the machine, as a desktop has one, is not started on a test's
// private bus: what answers there is only what the test runs itself.
TEST(SessionBusTest, StartsNoServerInstalledOnTheMachine) {
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        GTEST_SKIP() << "dbus-daemon is not installed";
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    ASSERT_TRUE(QDir().mkpath(data.filePath(QStringLiteral("dbus-1/services"))));
    QFile service(data.filePath(QStringLiteral("dbus-1/services/org.freedesktop.Notifications.service")));
    ASSERT_TRUE(service.open(QIODevice::WriteOnly));
    service.write("[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/true\n");
    service.close();
    // Where a session bus looks for the servers it may start: the user's and the system's data folders.
    const ScopedVariable dataHome("XDG_DATA_HOME", data.path().toUtf8());
    const ScopedVariable dataDirs("XDG_DATA_DIRS", data.path().toUtf8());

    harness::SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    const auto activatable = bus.connection().interface()->activatableServiceNames();
    ASSERT_TRUE(activatable.isValid()) << activatable.error().message().toStdString();
    EXPECT_FALSE(activatable.value().contains(QStringLiteral("org.freedesktop.Notifications")));
    EXPECT_FALSE(bus.connection().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")));
}

} // namespace
