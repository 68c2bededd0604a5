#include "Brenmoralix/shell/NearbySwitches.h"

#include "core/model/ModelSettings.h"
#include "core/sync/BLETransport.h"
#include "core/sync/LocalSyncTransport.h"
#include "platform/bluetooth/SimulatedCentral.h"
#include "platform/bluetooth/SimulatedPeripheral.h"
#include "platform/discovery/ServiceDiscovery.h"
#include "platform/prefs/MemoryPreferences.h"
#include "platform/simmac/InProcessChannel.h"
#include "platform/simmac/SimulatedMac.h"
#include "tests/core/model/ModelFakes.h"
#include "tools/harness/EventLoopWait.h"

#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The user's two switches of the nearby channels, over the real transports: the local network's
// listener on loopback through a registry of the test's own, the Bluetooth peripheral on a simulated
// Mac's radio, with a phone near it.

namespace {

using harness::waitFor;
using platform::bluetooth::SimulatedCentral;

const QByteArray kKey = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
const QString kDeviceID = QStringLiteral("A1B2C3D4-0000-4000-8000-00000000F00D");

class NearbySwitchesTest : public ::testing::Test {
protected:
    NearbySwitchesTest() {
        devicesync::LocalSyncTransport::Collaborators lan;
        lan.scheduler = &clock;
        lan.discovery = registry.get();
        lan.fetchKey = [](auto answer) { answer(kKey); };
        localNetwork = std::make_unique<devicesync::LocalSyncTransport>(lan);
        BLETransport::Collaborators ble;
        ble.scheduler = &clock;
        ble.makePeripheral = [this](std::shared_ptr<platform::SerialQueue> queue,
                                    platform::bluetooth::PeripheralDelegate& delegate) {
            return std::make_unique<platform::bluetooth::SimulatedPeripheral>(
                std::make_shared<platform::simmac::InProcessChannel>(machine, clock), std::move(queue), delegate);
        };
        ble.fetchKey = [](BLETransport::KeyAnswer answer) { answer(kKey); };
        bluetooth = std::make_unique<BLETransport>(std::move(ble));
    }

    void start() {
        switches = std::make_unique<NearbySwitches>(*settings, *localNetwork, *bluetooth, [] { return kDeviceID; });
    }

    // Whether the phone sees this Mac advertising its service.
    bool macAdvertises() {
        for (const auto& found : phone.scan()) {
            if (found.localName == QLatin1String("Brenmoralix"))
                return true;
        }
        return false;
    }

    // Whether a TCP connection to `port` on loopback is taken (false when it is refused).
    static bool connects(quint16 port) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        waitFor(
            [&] {
                return socket.state() == QAbstractSocket::ConnectedState ||
                       socket.state() == QAbstractSocket::UnconnectedState;
            },
            10000);
        return socket.state() == QAbstractSocket::ConnectedState;
    }

    platform::Scheduler& clock = platform::Scheduler::shared();
    QTemporaryDir folder;
    std::unique_ptr<platform::discovery::ServiceDiscovery> registry =
        platform::discovery::makeLoopbackRegistry(folder.path());
    platform::simmac::SimulatedMac machine{platform::simmac::SimulatedMacProfile::defaultProfile(), clock};
    SimulatedCentral phone{std::make_shared<platform::simmac::InProcessChannel>(machine, clock)};
    std::shared_ptr<platform::MemoryPreferences> preferences = std::make_shared<platform::MemoryPreferences>();
    std::unique_ptr<ModelSettings> settings =
        std::make_unique<ModelSettings>(clock, preferences, std::make_shared<modeltest::RecordingReminders>());
    std::unique_ptr<devicesync::LocalSyncTransport> localNetwork;
    std::unique_ptr<BLETransport> bluetooth;
    std::unique_ptr<NearbySwitches> switches;
};

TEST_F(NearbySwitchesTest, EachSwitchClosesItsChannelAtOnceAndOpensItAgain) {
    EXPECT_TRUE(settings->localNetworkSyncEnabled()) << "on until the user turns it off";
    EXPECT_TRUE(settings->bluetoothSyncEnabled()) << "on until the user turns it off";
    start();
    ASSERT_TRUE(waitFor([&] { return localNetwork->isListening(); }, 10000));
    ASSERT_TRUE(waitFor([&] { return macAdvertises(); }, 10000));
    const quint16 port = localNetwork->listeningPort();
    ASSERT_TRUE(connects(port));

    settings->setLocalNetworkSyncEnabled(false);
    EXPECT_FALSE(localNetwork->isListening()) << "closed at once";
    // The process's I/O thread lets go of the socket on its next turn; a client slipping in before
    // that is closed unserved.
    EXPECT_TRUE(waitFor([&] { return !connects(port); }, 10000)) << "the port still takes connections";
    EXPECT_TRUE(macAdvertises()) << "the other channel stays";

    settings->setBluetoothSyncEnabled(false);
    ASSERT_TRUE(waitFor([&] { return !macAdvertises(); }, 10000));
    EXPECT_TRUE(waitFor([&] { return !localNetwork->isListening(); }, 100));

    settings->setLocalNetworkSyncEnabled(true);
    ASSERT_TRUE(waitFor([&] { return localNetwork->isListening(); }, 10000));
    EXPECT_TRUE(connects(localNetwork->listeningPort()));
    settings->setBluetoothSyncEnabled(true);
    EXPECT_TRUE(waitFor([&] { return macAdvertises(); }, 10000));
}

// A switch the user left off stays off at the next launch: the channel never opens.
TEST_F(NearbySwitchesTest, ASwitchLeftOffKeepsItsChannelClosedFromTheStart) {
    settings->setLocalNetworkSyncEnabled(false);
    settings->setBluetoothSyncEnabled(false);
    settings = std::make_unique<ModelSettings>(clock, preferences, std::make_shared<modeltest::RecordingReminders>());
    EXPECT_FALSE(settings->localNetworkSyncEnabled());
    EXPECT_FALSE(settings->bluetoothSyncEnabled());
    start();
    EXPECT_FALSE(localNetwork->isListening());
    // The listener opening on its switch takes turns of the event loop, in which a peripheral
    // started at launch would have come on the air.
    settings->setLocalNetworkSyncEnabled(true);
    ASSERT_TRUE(waitFor([&] { return localNetwork->isListening(); }, 10000));
    EXPECT_FALSE(macAdvertises());

    settings->setBluetoothSyncEnabled(true);
    EXPECT_TRUE(waitFor([&] { return macAdvertises(); }, 10000));
}

} // namespace
