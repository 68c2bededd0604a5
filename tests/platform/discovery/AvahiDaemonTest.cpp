#include "platform/discovery/ServiceDiscovery.h"
#include "tools/harness/EventLoopWait.h"
#include "tools/harness/SessionBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

// Our Avahi backend against Debian's real avahi-daemon. The daemon runs in a network namespace that
// the test makes (a veth pair with link-local addresses, nothing leaves it) and a mount namespace in
// which its runtime folder and its folder of static services are the test's own; its bus is a
// private bus the test starts. The test program runs itself again inside those namespaces, and in a
// process namespace of its own, so that whatever it started ends with it.

namespace {

using namespace platform::discovery;
using harness::waitFor;

const QString kType = QStringLiteral("_brenmoralix._tcp");
const char* kInsideVariable = "BRX_AVAHI_TEST_INSIDE";
constexpr int kWaitMs = 60000;
constexpr int kInsideMs = 240000;

// Where the system's programs are: root's PATH may lack /usr/sbin.
QString program(const QString& name) {
    const QString inPath = QStandardPaths::findExecutable(name);
    return inPath.isEmpty()
               ? QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
               : inPath;
}

int run(const QString& name, const QStringList& args, QString* output = nullptr,
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(), int timeoutMs = kWaitMs) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program(name), args);
    const bool finished = process.waitForFinished(timeoutMs);
    if (!finished)
        harness::stopProcess(process);
    if (output)
        *output = QString::fromUtf8(process.readAll());
    if (!finished)
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// The daemon runs on `bus` and answers within `timeoutMs`: holding its name is not yet serving.
// The call never starts it.
bool avahiAnswers(const QDBusConnection& bus, int timeoutMs) {
    if (!avahiRegistered(bus))
        return false;
    QDBusMessage message =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Avahi"), QStringLiteral("/"),
                                       QStringLiteral("org.freedesktop.Avahi.Server"), QStringLiteral("GetState"));
    message.setAutoStartService(false);
    return bus.call(message, QDBus::Block, timeoutMs).type() == QDBusMessage::ReplyMessage;
}

// The test itself, inside the namespaces.
class AvahiDaemonInside {
public:
    void setUpNetwork() {
        for (const QStringList& args : {
                 QStringList{"link", "set", "lo", "up"},
                 QStringList{"link", "add", "brx-a", "type", "veth", "peer", "name", "brx-b"},
                 QStringList{"link", "set", "brx-a", "multicast", "on", "up"},
                 QStringList{"link", "set", "brx-b", "multicast", "on", "up"},
                 QStringList{"addr", "add", "169.254.77.1/16", "dev", "brx-a"},
                 QStringList{"addr", "add", "169.254.77.2/16", "dev", "brx-b"},
             }) {
            QString output;
            ASSERT_EQ(run(QStringLiteral("ip"), args, &output), 0)
                << args.join(' ').toStdString() << ": " << output.toStdString();
        }
        // The daemon keeps its pid file and socket in /run/avahi-daemon and reads /etc/avahi/services;
        // in this mount namespace both are folders of the test.
        ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("run")) &&
                    QDir(dir_.path()).mkpath(QStringLiteral("services")));
        for (const auto& [ours, theirs] :
             {std::pair{QStringLiteral("run"), QStringLiteral("/run")},
              std::pair{QStringLiteral("services"), QStringLiteral("/etc/avahi/services")}}) {
            QString output;
            ASSERT_EQ(run(QStringLiteral("mount"), {QStringLiteral("--bind"), dir_.filePath(ours), theirs}, &output), 0)
                << output.toStdString();
        }
        QFile config(dir_.filePath(QStringLiteral("avahi-daemon.conf")));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write("[server]\n"
                     "host-name=brx-discovery-test\n"
                     "domain-name=local\n"
                     "use-ipv4=yes\n"
                     "use-ipv6=no\n"
                     "allow-interfaces=brx-a,brx-b\n"
                     "enable-dbus=yes\n"
                     "[wide-area]\n"
                     "enable-wide-area=no\n"
                     "[publish]\n"
                     "publish-hinfo=no\n"
                     "publish-workstation=no\n"
                     "[reflector]\n"
                     "enable-reflector=no\n");
    }

    QProcessEnvironment busEnvironment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus_.address());
        return environment;
    }

    void startAvahi() {
        avahi_.setProcessEnvironment(busEnvironment());
        avahi_.setProcessChannelMode(QProcess::ForwardedChannels);
        avahi_.start(program(QStringLiteral("avahi-daemon")),
                     {QStringLiteral("--file=") + dir_.filePath(QStringLiteral("avahi-daemon.conf")),
                      QStringLiteral("--no-drop-root"), QStringLiteral("--no-chroot"), QStringLiteral("--no-rlimits"),
                      QStringLiteral("--no-proc-title")});
        ASSERT_TRUE(avahi_.waitForStarted(kWaitMs));
        ASSERT_TRUE(waitFor(
            [&] { return avahi_.state() != QProcess::Running || avahiAnswers(bus_.connection(), 1000); }, kWaitMs));
        ASSERT_EQ(avahi_.state(), QProcess::Running) << "avahi-daemon ended at start";
    }

    void stopAvahi() { harness::stopProcess(avahi_); }

    // avahi-browse's resolved lines for our type: "=;iface;proto;name;type;domain;host;address;port;txt".
    QStringList browseWithAvahi() {
        QString output;
        run(QStringLiteral("avahi-browse"), {QStringLiteral("-rpt"), kType}, &output, busEnvironment());
        return output.split(QLatin1Char('\n')).filter(QRegularExpression(QStringLiteral("^=;")));
    }

    ~AvahiDaemonInside() { stopAvahi(); }

    QTemporaryDir dir_;
    harness::SessionBus bus_;
    QProcess avahi_;
};

const ServiceEntry* withDeviceID(const std::vector<ServiceEntry>& entries, const QString& id) {
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const ServiceEntry& e) { return e.txt.value(QStringLiteral("deviceID")) == id; });
    return it == entries.end() ? nullptr : &*it;
}

TEST(AvahiDaemonTest, OurServiceIsFoundByAvahiBrowseAndByOurBrowserThroughARealDaemon) {
    if (!qEnvironmentVariableIsSet(kInsideVariable)) {
        // avahi-daemon gives its runtime folder to its own user, which a user namespace of ours cannot
        // map: the namespaces need root.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to make a network and a mount namespace for avahi-daemon";
        for (const char* name : {"avahi-daemon", "avahi-browse", "ip", "unshare", "mount"})
            ASSERT_FALSE(program(QString::fromLatin1(name)).isEmpty())
                << name << " is missing: run scripts/setup-debian";
        const QStringList unshare{QStringLiteral("--net"), QStringLiteral("--mount"), QStringLiteral("--pid"),
                                  QStringLiteral("--fork"), QStringLiteral("--kill-child")};
        if (run(QStringLiteral("unshare"), unshare + QStringList{QStringLiteral("true")}) != 0)
            GTEST_SKIP() << "this machine does not let root make network, mount and process namespaces (unshare)";
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kInsideVariable), QStringLiteral("1"));
        QString output;
        const int status = run(QStringLiteral("unshare"),
                               unshare + QStringList{QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                                                     QStringLiteral("--gtest_filter=AvahiDaemonTest.*")},
                               &output, environment, kInsideMs);
        EXPECT_EQ(status, 0) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
        return;
    }

    AvahiDaemonInside inside;
    ASSERT_TRUE(inside.bus_.isRunning());
    ASSERT_NO_FATAL_FAILURE(inside.setUpNetwork());
    ASSERT_NO_FATAL_FAILURE(inside.startAvahi());

    auto discovery = makeAvahiDiscovery(inside.bus_.connection());
    std::vector<ServiceEntry> seen;
    auto browse = discovery->browse(kType, [&](const std::vector<ServiceEntry>& entries) { seen = entries; });
    QString error;
    auto first = discovery->publish(kType, 4242, {{QStringLiteral("deviceID"), QStringLiteral("MAC-A")}}, &error);
    ASSERT_TRUE(first) << error.toStdString();
    ASSERT_TRUE(waitFor([&] { return withDeviceID(seen, QStringLiteral("MAC-A")); }, kWaitMs));
    const ServiceEntry found = *withDeviceID(seen, QStringLiteral("MAC-A"));
    EXPECT_EQ(found.port, 4242);
    EXPECT_EQ(found.name, QStringLiteral("Brenmoralix on brx-discovery-test"));
    EXPECT_TRUE(found.host.startsWith(QStringLiteral("169.254.77."))) << found.host.toStdString();

    // Avahi's own browser finds it too, with the device id in the TXT record.
    QStringList lines;
    ASSERT_TRUE(waitFor(
        [&] {
            lines = inside.browseWithAvahi().filter(QStringLiteral(";4242;"));
            return !lines.isEmpty();
        },
        kWaitMs));
    EXPECT_TRUE(lines.first().contains(QStringLiteral("\"deviceID=MAC-A\""))) << lines.first().toStdString();

    // A second publication under the same name is renamed as Avahi offers.
    auto second = discovery->publish(kType, 4343, {{QStringLiteral("deviceID"), QStringLiteral("MAC-B")}}, &error);
    ASSERT_TRUE(second) << error.toStdString();
    ASSERT_TRUE(waitFor([&] { return withDeviceID(seen, QStringLiteral("MAC-B")); }, kWaitMs));
    EXPECT_EQ(withDeviceID(seen, QStringLiteral("MAC-B"))->name,
              QStringLiteral("Brenmoralix on brx-discovery-test #2"));
    EXPECT_EQ(withDeviceID(seen, QStringLiteral("MAC-B"))->port, 4343);

    // The daemon goes away: nothing is found; it comes back: both are published and found again.
    inside.stopAvahi();
    ASSERT_TRUE(waitFor([&] { return seen.empty(); }, kWaitMs));
    ASSERT_NO_FATAL_FAILURE(inside.startAvahi());
    ASSERT_TRUE(waitFor([&] { return seen.size() == 2; }, kWaitMs));

    // A withdrawn service leaves the browse.
    first.reset();
    ASSERT_TRUE(waitFor([&] { return seen.size() == 1 && withDeviceID(seen, QStringLiteral("MAC-B")); }, kWaitMs));
}

} // namespace
