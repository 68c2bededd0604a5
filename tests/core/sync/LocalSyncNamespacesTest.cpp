#include "core/sync/LocalSyncTransport.h"
#include "platform/discovery/ServiceDiscovery.h"
#include "tests/core/sync/ReopeningCrowd.h"
#include "tests/support/NamespacedRun.h"
#include "tools/harness/EventLoopWait.h"
#include "tools/harness/NamespacedAvahi.h"
#include "tools/harness/SessionBus.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <iostream>

// Two hosts of one IPv6 link, each in a network namespace of its own with its own avahi-daemon,
// joined by a veth pair: A listens and publishes, B finds A through mDNS and connects with the key,
// while another address of B's own /64 (as any host of the same LAN has) holds silent sockets
// against A's listener, opening each again as soon as A closes it. The test program runs itself
// again: once inside A's namespaces (network, mount, process), where it runs A's listener; and
// from there once more inside B's network and mount namespaces, where it makes the link, B's daemon,
// the crowd and B's browser. Whatever they start ends with A's process namespace.

namespace {

using devicesync::LocalSyncTransport;
using harness::waitFor;

// "a" in A's namespaces, "b" in B's.
const char* kRoleVariable = "BRX_LAN_SOURCE_ROLE";
// A's network namespace, as a path B can open.
const char* kPeerNetworkVariable = "BRX_LAN_SOURCE_PEER_NETWORK";
const QString kFilter = QStringLiteral("--gtest_filter=LocalSyncNamespacesTest.*");
const QString kAddressA = QStringLiteral("2001:db8:77::a");
const QString kAddressB = QStringLiteral("2001:db8:77::b");
// The crowd's addresses on B's link, one in the link's /64 and one link-local: deprecated, so
// that B's own connections never take them as their source, but still there to bind to.
const QString kCrowdAddress = QStringLiteral("2001:db8:77::bad");
const QString kCrowdLinkLocal = QStringLiteral("fe80::bad");
const QByteArray kKey = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
constexpr int kWaitMs = 60000;
constexpr int kInsideMs = 240000;

std::unique_ptr<LocalSyncTransport> transportOn(platform::discovery::ServiceDiscovery& discovery) {
    LocalSyncTransport::Collaborators c;
    c.scheduler = &platform::Scheduler::shared();
    c.discovery = &discovery;
    c.fetchKey = [](auto answer) { answer(kKey); };
    return std::make_unique<LocalSyncTransport>(c);
}

// B: the link to A's namespace (both ends set up from here), B's daemon, then the crowd from B's
// own /64 against the listener B found, and B's browser while the crowd holds its sockets.
void runB() {
    const QString peer = qEnvironmentVariable(kPeerNetworkVariable);
    for (const QStringList& args : {
             QStringList{"link", "set", "lo", "up"},
             QStringList{"link", "add", "brx-b", "type", "veth", "peer", "name", "brx-a", "netns", peer},
             QStringList{"-6", "addr", "add", kAddressB + "/64", "dev", "brx-b", "nodad"},
             QStringList{"-6", "addr", "add", kCrowdAddress + "/64", "dev", "brx-b", "nodad", "preferred_lft", "0"},
             QStringList{"-6", "addr", "add", kCrowdLinkLocal + "/64", "dev", "brx-b", "nodad", "preferred_lft", "0"},
             QStringList{"link", "set", "brx-b", "multicast", "on", "up"},
         })
        ASSERT_EQ(harness::ip(args), QString());
    for (const QStringList& args : {
             QStringList{"-6", "addr", "add", kAddressA + "/64", "dev", "brx-a", "nodad"},
             QStringList{"link", "set", "brx-a", "multicast", "on", "up"},
         })
        ASSERT_EQ(harness::ipIn(peer, args), QString());
    harness::NamespacedAvahi avahi(QStringLiteral("brx-lan-b"), {QStringLiteral("brx-b")},
                                   harness::NamespacedAvahi::Protocol::IPv6);
    ASSERT_EQ(avahi.mountPrivateFolders(), QString());
    ASSERT_EQ(avahi.start(kWaitMs), QString());
    const auto discovery = platform::discovery::makeAvahiDiscovery(avahi.bus());

    // A's listener as B's daemon finds it on the link.
    std::optional<platform::discovery::ServiceEntry> a;
    auto browse = discovery->browse(LocalSyncTransport::kServiceType, [&](const auto& entries) {
        for (const auto& entry : entries)
            if (entry.txt.value(LocalSyncTransport::kDeviceIDTxtKey) == QStringLiteral("MAC-A"))
                a = entry;
    });
    ASSERT_TRUE(waitFor([&] { return a.has_value(); }, kWaitMs)) << "A's listener was not found";
    const QHostAddress listener(a->host);
    QHostAddress crowdSource(listener.isLinkLocal() ? kCrowdLinkLocal : kCrowdAddress);
    if (listener.isLinkLocal())
        crowdSource.setScopeId(QStringLiteral("brx-b"));

    // Two silent sockets from the crowd's address, as many as A once took from one /64.
    ReopeningCrowd crowd(listener, a->port, {crowdSource, crowdSource});
    ASSERT_TRUE(waitFor([&] { return crowd.connected() == 2; }, kWaitMs)) << "the crowd did not connect";

    const auto b = transportOn(*discovery);
    b->startBrowsing(QStringLiteral("MAC-A"));
    ASSERT_TRUE(waitFor([&] { return b->isConnected(); }, 30000))
        << "B did not reach A at " << a->host.toStdString() << " while " << crowdSource.toString().toStdString()
        << " held " << crowd.connected() << " sockets (" << crowd.opened() << " opened)";
    std::cout << "B reached A at " << a->host.toStdString() << " beside the crowd from "
              << crowdSource.toString().toStdString() << " (" << crowd.opened() << " sockets opened)\n";
}

// A's listener, published on the link, until B is done.
void runA() {
    ASSERT_EQ(harness::ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}),
              QString());
    harness::NamespacedAvahi avahi(QStringLiteral("brx-lan-a"), {QStringLiteral("brx-a")},
                                   harness::NamespacedAvahi::Protocol::IPv6);
    ASSERT_EQ(avahi.mountPrivateFolders(), QString());
    ASSERT_EQ(avahi.start(kWaitMs), QString());
    const auto discovery = platform::discovery::makeAvahiDiscovery(avahi.bus());
    const auto a = transportOn(*discovery);
    bool peerProvedTheKey = false;
    a->setConnectivityHandler([&](bool connected) { peerProvedTheKey = peerProvedTheKey || connected; });
    a->startListening(QStringLiteral("MAC-A"));
    ASSERT_TRUE(a->isListening());

    // This process's network namespace through the machine's process folder, which B sees too.
    const QString ourNetwork = QFileInfo(QStringLiteral("/proc/self")).symLinkTarget() + QStringLiteral("/ns/net");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kRoleVariable), QStringLiteral("b"));
    environment.insert(QString::fromLatin1(kPeerNetworkVariable), ourNetwork);
    QProcess b;
    b.setProcessEnvironment(environment);
    b.setProcessChannelMode(QProcess::MergedChannels);
    b.start(harness::systemProgram(QStringLiteral("unshare")),
            {QStringLiteral("--net"), QStringLiteral("--mount"), QStringLiteral("--"),
             QCoreApplication::applicationFilePath(), kFilter});
    ASSERT_TRUE(b.waitForStarted(kWaitMs));
    const bool ended = waitFor([&] { return b.state() == QProcess::NotRunning; }, kInsideMs - 30000);
    if (!ended)
        harness::stopProcess(b);
    const QString output = QString::fromUtf8(b.readAll());
    EXPECT_TRUE(ended) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
    EXPECT_TRUE(peerProvedTheKey) << "no peer proved the key to A";
    for (const QString& line : output.split(QLatin1Char('\n')).filter(QStringLiteral("B reached A")))
        std::cout << line.toStdString() << "\n";
}

// Every host of a LAN shares the link's /64: a crowd from one of them never keeps another one out.
TEST(LocalSyncNamespacesTest, ACrowdFromThePeersOwnSlash64DoesNotKeepThePeerOut) {
    const QString role = qEnvironmentVariable(kRoleVariable);
    if (role == QStringLiteral("b"))
        runB();
    else if (role == QStringLiteral("a"))
        runA();
    else
        runInsideNamespaces(kFilter, kRoleVariable, kInsideMs, QStringLiteral("B reached A"));
}

} // namespace
