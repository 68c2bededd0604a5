#include "platform/discovery/ServiceDiscovery.h"
#include "tools/harness/EventLoopWait.h"
#include "tools/harness/NamespacedAvahi.h"

#include <QCoreApplication>
#include <QProcess>

#include <gtest/gtest.h>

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

// The test's network inside the namespaces: a veth pair with a link-local address at each end.
void setUpNetwork() {
    for (const QStringList& args : {
             QStringList{"link", "set", "lo", "up"},
             QStringList{"link", "add", "brx-a", "type", "veth", "peer", "name", "brx-b"},
             QStringList{"link", "set", "brx-a", "multicast", "on", "up"},
             QStringList{"link", "set", "brx-b", "multicast", "on", "up"},
             QStringList{"addr", "add", "169.254.77.1/16", "dev", "brx-a"},
             QStringList{"addr", "add", "169.254.77.2/16", "dev", "brx-b"},
         })
        ASSERT_EQ(harness::ip(args), QString());
}

const ServiceEntry* withDeviceID(const std::vector<ServiceEntry>& entries, const QString& id) {
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const ServiceEntry& e) { return e.txt.value(QStringLiteral("deviceID")) == id; });
    return it == entries.end() ? nullptr : &*it;
}

TEST(AvahiDaemonTest, OurServiceIsFoundByAvahiBrowseAndByOurBrowserThroughARealDaemon) {
    if (!qEnvironmentVariableIsSet(kInsideVariable)) {
        QStringList missing;
        const QString unavailable = harness::namespacesUnavailable(&missing);
        if (!unavailable.isEmpty())
            GTEST_SKIP() << unavailable.toStdString();
        ASSERT_TRUE(missing.isEmpty()) << missing.join(' ').toStdString() << " missing: run scripts/setup-debian";
        const QStringList unshare{QStringLiteral("--net"), QStringLiteral("--mount"), QStringLiteral("--pid"),
                                  QStringLiteral("--fork"), QStringLiteral("--kill-child")};
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kInsideVariable), QStringLiteral("1"));
        QString output;
        const int status = harness::runSystemProgram(
            QStringLiteral("unshare"),
            unshare + QStringList{QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                                  QStringLiteral("--gtest_filter=AvahiDaemonTest.*")},
            &output, environment, kInsideMs);
        EXPECT_EQ(status, 0) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
        return;
    }

    harness::NamespacedAvahi avahi(QStringLiteral("brx-discovery-test"),
                                   {QStringLiteral("brx-a"), QStringLiteral("brx-b")});
    ASSERT_TRUE(avahi.busIsRunning());
    ASSERT_NO_FATAL_FAILURE(setUpNetwork());
    ASSERT_EQ(avahi.mountPrivateFolders(), QString());
    ASSERT_EQ(avahi.start(kWaitMs), QString());

    auto discovery = makeAvahiDiscovery(avahi.bus());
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
            lines = avahi.browse(kType).filter(QStringLiteral(";4242;"));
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
    avahi.stop();
    ASSERT_TRUE(waitFor([&] { return seen.empty(); }, kWaitMs));
    ASSERT_EQ(avahi.start(kWaitMs), QString());
    ASSERT_TRUE(waitFor([&] { return seen.size() == 2; }, kWaitMs));

    // A withdrawn service leaves the browse.
    first.reset();
    ASSERT_TRUE(waitFor([&] { return seen.size() == 1 && withDeviceID(seen, QStringLiteral("MAC-B")); }, kWaitMs));
}

} // namespace
