#include "tests/programs/SimulatedMacs.h"
#include "tests/support/NamespacedRun.h"
#include "tools/harness/NamespacedAvahi.h"

#include "core/sync/LocalSyncTransport.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <iostream>

#include <csignal>
#include <sys/prctl.h>

// Two simulated Macs that share no machine-local shortcut: each application runs in a network
// namespace of its own with its own avahi-daemon and its own bus standing in for the system bus, the
// two joined by a veth pair with link-local addresses, and each finds the other through mDNS as on a
// real network. The test program runs itself again: once inside A's namespaces (network, mount,
// process), where it makes the desktop, the database, both simulated Macs with their services and
// A's application; and once more, from there, as the launcher of B's application in B's network
// and mount namespaces, where it makes the link, B's bus and B's daemon first. Whatever they start
// ends with A's process namespace.

namespace {

using namespace e2e;

// "a" in A's namespaces, "b" in the launcher of B's application.
const char* kRoleVariable = "BRX_LAN_NAMESPACES_ROLE";
// A's network namespace, as a path B's launcher can open.
const char* kPeerNetworkVariable = "BRX_LAN_PEER_NETWORK";
const QString kFilter = QStringLiteral("--gtest_filter=LanNamespacesEndToEndTest.*");
const QString kAddressA = QStringLiteral("169.254.77.1");
const QString kAddressB = QStringLiteral("169.254.77.2");
constexpr int kWaitMs = 60000;
constexpr int kInsideMs = 540000;

// B's: its application stays in A's process namespace, where its service and its checks are.
const QStringList kNamespacesOfB{QStringLiteral("--net"), QStringLiteral("--mount")};

// B's side: the link to A's namespace (both ends set up from here), B's bus and daemon, then B's
// application on them, with its output on this program's. Runs until the application ends.
void launchMacB() {
    const QString peer = qEnvironmentVariable(kPeerNetworkVariable);
    for (const QStringList& args : {
             QStringList{"link", "set", "lo", "up"},
             QStringList{"link", "add", "brx-b", "type", "veth", "peer", "name", "brx-a", "netns", peer},
             QStringList{"addr", "add", kAddressB + "/16", "dev", "brx-b"},
             QStringList{"link", "set", "brx-b", "multicast", "on", "up"},
         })
        ASSERT_EQ(harness::ip(args), QString());
    for (const QStringList& args : {
             QStringList{"addr", "add", kAddressA + "/16", "dev", "brx-a"},
             QStringList{"link", "set", "brx-a", "multicast", "on", "up"},
         })
        ASSERT_EQ(harness::ipIn(peer, args), QString());
    harness::NamespacedAvahi avahi(QStringLiteral("brx-mac-b"), {QStringLiteral("brx-b")});
    ASSERT_EQ(avahi.mountPrivateFolders(), QString());
    ASSERT_EQ(avahi.start(kWaitMs), QString());

    QProcess application;
    // The application goes with its launcher, which is what the test stops.
    application.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    application.setProcessEnvironment(avahi.environment());
    application.setProcessChannelMode(QProcess::ForwardedChannels);
    application.start(qEnvironmentVariable("BRX_LAUNCHED_PROGRAM"), {});
    ASSERT_TRUE(application.waitForStarted(kWaitMs));
    application.waitForFinished(-1);
}

// A finds B through A's own Avahi daemon, and A's application reaches B's listener at B's address
// with the account's key; A's user sets B's limit from the fleet grid, and B's SMC follows. The
// command goes out on both channels (the local network first, then B's record): the test says which
// one B carried out, and expects the local network's.
TEST(LanNamespacesEndToEndTest, AFindsBThroughMdnsAndBsLimitSetFromAsFleetGridArrivesOverTheLocalNetwork) {
    const QString role = qEnvironmentVariable(kRoleVariable);
    if (role == QStringLiteral("b")) {
        launchMacB();
        return;
    }
    if (role.isEmpty()) {
        runInsideNamespaces(kFilter, kRoleVariable, kInsideMs, QStringLiteral("Delivered by "));
        return;
    }

    ASSERT_EQ(harness::ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}),
              QString());
    harness::NamespacedAvahi avahi(QStringLiteral("brx-mac-a"), {QStringLiteral("brx-a")});
    ASSERT_EQ(avahi.mountPrivateFolders(), QString());
    ASSERT_EQ(avahi.start(kWaitMs), QString());

    SharedDatabase database(Backend::Sqlite);
    FleetDesktop desktop;
    SimulatedMac a(QStringLiteral("Mac A"));
    SimulatedMac b(QStringLiteral("Mac B"));
    for (SimulatedMac* mac : {&a, &b}) {
        ASSERT_TRUE(mac->placeDatabase(database.location(), database.accountKeyFile()));
        mac->setEnvironment(QStringLiteral("BRX_DISCOVERY"), QStringLiteral("avahi"));
    }
    a.setEnvironment(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), avahi.environment().value("DBUS_SYSTEM_BUS_ADDRESS"));
    ASSERT_NO_FATAL_FAILURE(desktop.prepare(a));
    // This process's network namespace through the machine's process folder, which B's launcher
    // sees too.
    const QString ourNetwork = QFileInfo(QStringLiteral("/proc/self")).symLinkTarget() + QStringLiteral("/ns/net");
    b.launchAppThrough(harness::systemProgram(QStringLiteral("unshare")),
                       kNamespacesOfB + QStringList{QStringLiteral("--"), harness::systemProgram(QStringLiteral("env")),
                                                    QString::fromLatin1(kRoleVariable) + QStringLiteral("=b"),
                                                    QString::fromLatin1(kPeerNetworkVariable) + '=' + ourNetwork,
                                                    QCoreApplication::applicationFilePath(), kFilter});
    ASSERT_NO_FATAL_FAILURE(a.start());
    ASSERT_NO_FATAL_FAILURE(b.start());
    ASSERT_TRUE(waitFor([&] { return a.deviceID() && b.deviceID(); }, kWaitMs)) << a.log() << b.log();
    const QString idB = *b.deviceID();

    // B's service as A's own daemon sees it on the link: at B's address, with B's device id alone
    // in its TXT record.
    QStringList fields;
    ASSERT_TRUE(waitFor(
        [&] {
            const QStringList lines = avahi.browse(devicesync::LocalSyncTransport::kServiceType)
                                          .filter(QStringLiteral(";") + kAddressB + QStringLiteral(";"));
            fields = lines.isEmpty() ? QStringList() : lines.first().split(QLatin1Char(';'));
            return fields.size() >= 10 && fields[9].contains(idB);
        },
        kWaitMs))
        << fields.join(';').toStdString() << "\n"
        << b.log();
    EXPECT_EQ(fields[9], QStringLiteral("\"deviceID=%1\"").arg(idB));

    // A's application found it the same way and proved the key to it.
    ASSERT_TRUE(waitFor([&] { return a.logContains(QStringLiteral("\" at ") + kAddressB); }, kWaitMs))
        << a.log() << b.log();

    // A's user sets B's limit from the fleet grid.
    ASSERT_TRUE(b.simctl({QStringLiteral("charge"), QStringLiteral("37")}));
    ASSERT_TRUE(waitFor([&] { return a.logContains(QStringLiteral("Mac B(37% macOS)")); }, kWaitMs)) << a.log();
    ASSERT_TRUE(waitFor([&] { return a.smcLimit() == 80 && b.smcLimit() == 80; }, kWaitMs));
    ASSERT_NO_FATAL_FAILURE(desktop.setOtherMacsLimit(a, 70));
    ASSERT_TRUE(waitFor([&] { return b.smcLimit() == 70; }, kWaitMs))
        << "B's SMC limit " << b.smcLimit().value_or(-1) << "\n"
        << a.log() << b.log();
    EXPECT_EQ(b.logCount(QStringLiteral("applyRemoteCommand applied")), 1) << b.log();

    const QString overNetwork = QStringLiteral("Remote command accepted from the local network");
    const QString fromRecord = QStringLiteral("Remote command accepted from the record store");
    const QString channel = b.logContains(overNetwork)  ? QStringLiteral("the local network (TLS-PSK listener)")
                            : b.logContains(fromRecord) ? QStringLiteral("the record store")
                                                        : QStringLiteral("no channel B named");
    std::cout << "Delivered by " << channel.toStdString() << "\n";
    RecordProperty("channel", channel.toStdString());
    EXPECT_TRUE(b.logContains(overNetwork)) << b.log();
    EXPECT_EQ(a.smcLimit(), 80);
    EXPECT_TRUE(a.running() && b.running()) << a.log() << b.log();
}

} // namespace
