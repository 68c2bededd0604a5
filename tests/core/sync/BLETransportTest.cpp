/*
 * Exercises a Bluetooth LE transport that serves sealed state and identity values and accepts
 * sealed commands. One fixture runs it on a simulated Mac radio with simulated phones; the other
 * puts it on a LinkedPeripheral over a fake stack whose traffic the tests play by hand. Both hand
 * the transport its scheduler, key, preferences and peripheral factory, start advertising, then
 * act as centrals and compare statuses, opened values and recorded callbacks. Time moves through a
 * ManualScheduler, so work queued by a step counts as done once the clock has run. Two further
 * groups of checks use LinkedPeripheral without a transport and the sealing functions without a
 * radio.
 */
#include "core/sync/BLETransport.h"

#include "platform/bluetooth/LinkedPeripheral.h"
#include "platform/bluetooth/SimulatedCentral.h"
#include "platform/bluetooth/SimulatedPeripheral.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/crypto/Crypto.h"
#include "platform/prefs/MemoryPreferences.h"
#include "platform/simmac/InProcessChannel.h"
#include "platform/simmac/SimulatedMac.h"
#include "tests/core/services/LogCapture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

#include <memory>

using namespace platform;
using namespace platform::bluetooth;
using platform::simmac::InProcessChannel;
using platform::simmac::SimulatedMac;
using platform::simmac::SimulatedMacProfile;

namespace {

// 32 bytes, 00 to 1f. Tests that open a value themselves use this same key, so it has to stay the
// default of start().
const QByteArray kKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// One Mac with the transport on its simulated radio, and phones near it as centrals.
class BLETransportTest : public ::testing::Test {
protected:
    // Builds a transport on the fixture's machine and runs the clock until idle, so on return the
    // key has been answered and advertising has begun or been refused. An empty optional plays an
    // account without a key.
    void start(std::optional<QByteArray> key = kKey, const QString& deviceID = "A1B2C3D4-0000-4000-8000-00000000F00D") {
        BLETransport::Collaborators c;
        c.scheduler = &clock;
        c.makePeripheral = [this](std::shared_ptr<SerialQueue> queue, PeripheralDelegate& delegate) {
            // Counting here shows whether the transport got as far as wanting a radio: 0 when the
            // key is refused, still 1 after the radio went off and on.
            ++peripheralsMade;
            return std::make_unique<SimulatedPeripheral>(std::make_shared<InProcessChannel>(machine, clock),
                                                         std::move(queue), delegate);
        };
        // Answers inside the call itself. The key is captured by copy, because start()'s parameter
        // is gone when the transport outlives this call.
        c.fetchKey = [key](BLETransport::KeyAnswer answer) { answer(key); };
        c.defaults = defaults;
        c.showDiagnostics = [this](const QString& line) { shown = line; };
        transport = std::make_unique<BLETransport>(std::move(c));
        // Both callbacks are set before startAdvertising, so no command or connectivity change can
        // come before its recorder is in place.
        transport->setOnCommandReceived([this](const QJsonObject& command) { commands.push_back(command); });
        transport->setOnConnectivityChange([this](bool on) { connectivity.push_back(on); });
        transport->startAdvertising(deviceID);
        clock.runUntilIdle();
    }

    // Each phone gets its own channel to the one shared machine, so its links, subscriptions and
    // notifications are separate from those of another phone. Destroying it plays its program
    // ending.
    std::unique_ptr<SimulatedCentral> phone() {
        return std::make_unique<SimulatedCentral>(std::make_shared<InProcessChannel>(machine, clock));
    }

    // The Mac as a phone finds it: advertising the service under the system's name.
    SimulatedCentral::PeripheralId findMac(SimulatedCentral& central) {
        // The name and the whole list of service UUIDs must both match; a Mac advertising an extra
        // service would not be found.
        for (const auto& found : central.scan()) {
            if (found.localName == "Brenmoralix" && found.serviceUuids == QStringList{BLETransport::kServiceUUID})
                return found.peripheral;
        }
        // Zero means not found. Tests that expect the Mac to be silent compare with it, and the
        // others would go on to connect to nothing.
        return 0;
    }

    // Hands over the state as compact JSON bytes and drains the queue, so a read right after it
    // sees the new value.
    void broadcast(const QJsonObject& state) {
        transport->broadcastState(QJsonDocument(state).toJson(QJsonDocument::Compact));
        clock.runUntilIdle();
    }

    // A diagnostic never written comes back as a null string, so comparing it with an expected
    // text fails plainly.
    QString lastDiagnostic() const { return defaults->stringValue("ble_diag").value_or(QString()); }

    // Declared first because the machine is built on it and the transport holds a pointer to it;
    // members are destroyed in reverse order, so the clock goes last.
    ManualScheduler clock;
    SimulatedMac machine{SimulatedMacProfile::defaultProfile(), clock};
    std::shared_ptr<MemoryPreferences> defaults = std::make_shared<MemoryPreferences>();
    std::unique_ptr<BLETransport> transport;
    int peripheralsMade = 0;
    std::vector<QJsonObject> commands;
    std::vector<bool> connectivity;
    QString shown;
};

// A state payload long enough to need many read packets.
QJsonObject longState() {
    QJsonObject state{{"deviceID", "A1B2C3D4"}, {"percentage", 72.0}, {"isCharging", true}};
    // The first ten entries alone take 23 characters each, as in "key0":"value number 0", or 230
    // together. That keeps the sealed value above 200 bytes, which the offset test asserts.
    for (int i = 0; i < 12; ++i)
        state.insert(QStringLiteral("key%1").arg(i), QStringLiteral("value number %1").arg(i));
    return state;
}

// No key, 31 bytes and 33 bytes sit around the accepted length of 32. In each case no peripheral
// is made, the reason lands in the preferences, and a later broadcast is skipped with its own
// diagnostic.
TEST_F(BLETransportTest, KeyMissingOrOfWrongLengthKeepsEverythingOffTheAir) {
    for (const std::optional<QByteArray>& key :
         {std::optional<QByteArray>(), std::optional(QByteArray(31, 'k')), std::optional(QByteArray(33, 'k'))}) {
        // A trace of -1 marks the pass without a key.
        SCOPED_TRACE(key ? key->size() : -1);
        // The passes share one fixture, so the counter is set back by hand.
        peripheralsMade = 0;
        start(key);
        EXPECT_EQ(peripheralsMade, 0);
        EXPECT_EQ(lastDiagnostic(), "mac: no CloudKit PSK — BLE command channel disabled (fail-closed)");
        broadcast(longState());
        EXPECT_EQ(lastDiagnostic(), "mac: broadcast skipped: not advertising yet (no characteristic)");
        // The temporary phone lives until the end of this full expression, long enough for its
        // scan.
        EXPECT_EQ(findMac(*phone()), 0u);
        // Without this, the assignment in start() would build the next transport while the old one
        // still exists, since the old one is released only afterwards.
        transport.reset();
    }
}

// Reads the service as a connected phone discovers it and pins the UUID, properties and
// permissions of each characteristic, and their order.
TEST_F(BLETransportTest, AdvertisesTheServiceWithItsThreeCharacteristics) {
    start();
    auto central = phone();
    const auto mac = findMac(*central);
    ASSERT_NE(mac, 0u);
    ASSERT_TRUE(central->connect(mac));
    const QJsonArray services = central->services(mac);
    // Fatal on purpose: the lines below index into the arrays.
    ASSERT_EQ(services.size(), 1);
    const QJsonArray characteristics = services.at(0).toObject().value("characteristics").toArray();
    ASSERT_EQ(characteristics.size(), 3);
    // The properties are GATT bits: 0x12 is notify (0x10) with read (0x02), 0x02 is read alone and
    // 0x08 is write. The permission is 1 on the two characteristics that are read and 2 on the one
    // that is written.
    const std::vector<std::tuple<QString, int, int>> expected = {{BLETransport::kStateCharUUID, 0x12, 0x01},
                                                                 {BLETransport::kDeviceIDCharUUID, 0x02, 0x01},
                                                                 {BLETransport::kCommandCharUUID, 0x08, 0x02}};
    for (int i = 0; i < 3; ++i) {
        const QJsonObject c = characteristics.at(i).toObject();
        EXPECT_EQ(c.value("uuid").toString(), std::get<0>(expected[std::size_t(i)]));
        EXPECT_EQ(c.value("properties").toInt(), std::get<1>(expected[std::size_t(i)]));
        EXPECT_EQ(c.value("permissions").toInt(), std::get<2>(expected[std::size_t(i)]));
    }
    // The line carries the last eight characters of the device ID: ...00000000F00D gives 0000F00D.
    // Only the start is compared, so the key fingerprint after "fp=" is left open.
    EXPECT_TRUE(lastDiagnostic().startsWith("mac: ADVERTISING (deviceID=0000F00D, key fp="));
    // The diagnostics callback receives the very line that is stored under ble_diag.
    EXPECT_EQ(shown, lastDiagnostic());
}

TEST_F(BLETransportTest, StateReadsAtOffsetsServeOneSealedValue) {
    start();
    auto central = phone();
    const auto mac = findMac(*central);
    ASSERT_TRUE(central->connect(mac));
    // Before any broadcast: an empty value.
    const auto before = central->read(mac, BLETransport::kStateCharUUID, 0);
    EXPECT_EQ(before.status, 0);
    EXPECT_TRUE(before.value.isEmpty());

    broadcast(longState());
    // A long read in 22-byte pieces joins one ciphertext, which opens to the payload.
    const auto whole = central->readLong(mac, BLETransport::kStateCharUUID);
    ASSERT_EQ(whole.status, 0);
    // At 22 bytes a piece, more than 200 bytes take at least ten reads, so the joining of pieces
    // is really put to work.
    ASSERT_GT(whole.value.size(), 200);
    EXPECT_EQ(BLETransport::open(kKey, whole.value, BLETransport::Sealed::State), longState());
    // Sealing draws a new nonce each time, so equal bytes on a second long read show that the
    // value was sealed at the broadcast and not for each read. Sealing per read would mix pieces
    // of different ciphertexts.
    EXPECT_EQ(central->readLong(mac, BLETransport::kStateCharUUID).value, whole.value);

    const int length = int(whole.value.size());
    struct Case {
        int offset;
        int status;
        QByteArray value;
    };
    // The edges of a value of length L: offset 0 gives a full 22-byte piece, L-1 the last byte, L
    // an empty success, and L+1 the ATT error 0x07, invalid offset. The empty success matters to a
    // reader whose value ends exactly on a packet border.
    for (const Case& c : {Case{0, 0, whole.value.left(22)}, Case{length - 1, 0, whole.value.right(1)},
                          Case{length, 0, {}}, Case{length + 1, 0x07, {}}}) {
        SCOPED_TRACE(c.offset);
        const auto read = central->read(mac, BLETransport::kStateCharUUID, c.offset);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.value, c.value);
    }
    // The read answers come back at once, but the diagnostic is looked at only after the queue has
    // run.
    clock.runUntilIdle();
    // The single argument fills both places marked %1. The line names the read at offset L, so the
    // refused read at L+1 that followed has not replaced it.
    EXPECT_EQ(lastDiagnostic(), QStringLiteral("mac: state read served (offset %1/%1B)").arg(length));
}

// Follows the identity value through repeated reads, a read past its end and a change of device
// ID.
TEST_F(BLETransportTest, DeviceIdentityIsSealedOncePerChange) {
    start();
    auto central = phone();
    const auto mac = findMac(*central);
    ASSERT_TRUE(central->connect(mac));
    const auto first = central->readLong(mac, BLETransport::kDeviceIDCharUUID);
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(BLETransport::open(kKey, first.value, BLETransport::Sealed::DeviceIdentity),
              (QJsonObject{{"deviceID", "A1B2C3D4-0000-4000-8000-00000000F00D"}}));
    // Equal ciphertext means no fresh nonce was drawn, so the identity was not sealed again for
    // this read.
    EXPECT_EQ(central->readLong(mac, BLETransport::kDeviceIDCharUUID).value, first.value);
    EXPECT_EQ(central->read(mac, BLETransport::kDeviceIDCharUUID, int(first.value.size()) + 1).status, 0x07);

    // A second start with another ID, on a transport already advertising, replaces the identity.
    // The phone reads it over the link it already has.
    transport->startAdvertising("FFFFFFFF-0000-4000-8000-000000000001");
    clock.runUntilIdle();
    const auto renamed = central->readLong(mac, BLETransport::kDeviceIDCharUUID);
    EXPECT_EQ(BLETransport::open(kKey, renamed.value, BLETransport::Sealed::DeviceIdentity),
              (QJsonObject{{"deviceID", "FFFFFFFF-0000-4000-8000-000000000001"}}));
}

// Sends nine requests in one write: one good command, six that cannot be opened as a command
// object, and two aimed at other characteristics. Each gets its own status, and one command
// reaches the callback.
TEST_F(BLETransportTest, WriteBatchAnswersEachRequestAndDeliversOnlyGoodCommands) {
    start();
    auto central = phone();
    const auto mac = findMac(*central);
    ASSERT_TRUE(central->connect(mac));
    const QJsonObject good{{"remoteChargeLimit", 70.0}, {"remoteAppleMode", false}, {"commandTimestamp", 1.0e9}};
    const QByteArray sealed = *BLETransport::seal(kKey, good, BLETransport::Sealed::Command);
    const QByteArray otherKey(32, 'x');
    // Sealed with the right key and the command's associated data, so it does decrypt. What
    // refuses it is that the JSON inside is an array and not an object.
    const QByteArray notAnObject =
        *crypto::aesGcmSeal(kKey, "[1,2,3]", QByteArrayLiteral("app.brenmoralix.ble.command"));
    // One bit of the sealed bytes inverted, whatever that byte is (the nonce is random).
    QByteArray flipped = sealed;
    // Index 20 lies behind the 12-byte nonce, inside the ciphertext, so the GCM tag no longer
    // matches.
    flipped[20] = char(flipped[20] ^ 0x01);
    struct Case {
        const char* what;
        QString characteristic;
        QByteArray value;
        int status;
    };
    // 0x0F answers whatever fails to open as a command, and 0x0A a write to any characteristic
    // here other than the command one, even the existing state characteristic. The truncated case
    // has 27 bytes because nonce (12) and tag (16) alone need 28.
    const std::vector<Case> cases = {
        {"good", BLETransport::kCommandCharUUID, sealed, 0x00},
        {"another key", BLETransport::kCommandCharUUID,
         *BLETransport::seal(otherKey, good, BLETransport::Sealed::Command), 0x0F},
        {"truncated below 28 bytes", BLETransport::kCommandCharUUID, sealed.left(27), 0x0F},
        {"one bit flipped", BLETransport::kCommandCharUUID, flipped, 0x0F},
        {"random bytes", BLETransport::kCommandCharUUID, *crypto::randomBytes(200), 0x0F},
        {"empty", BLETransport::kCommandCharUUID, {}, 0x0F},
        {"sealed array", BLETransport::kCommandCharUUID, notAnObject, 0x0F},
        {"state characteristic", BLETransport::kStateCharUUID, sealed, 0x0A},
        {"unknown characteristic", "00000000-0000-0000-0000-000000000000", sealed, 0x0A},
    };
    std::vector<SimulatedCentral::Write> batch;
    for (const Case& c : cases)
        batch.emplace_back(c.characteristic, c.value);
    // Returns one request handle for each entry, in batch order, which is why the loop below can
    // pair them by index. The statuses are read after the clock has run.
    const auto requests = central->write(mac, batch);
    ASSERT_TRUE(requests);
    clock.runUntilIdle();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(central->writeStatus((*requests)[i]), cases[i].status);
    }
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], good);

    // The garbage changed nothing: the transport keeps serving and takes the next good command.
    broadcast(QJsonObject{{"percentage", 50.0}});
    EXPECT_EQ(BLETransport::open(kKey, central->readLong(mac, BLETransport::kStateCharUUID).value,
                                 BLETransport::Sealed::State),
              (QJsonObject{{"percentage", 50.0}}));
    const auto again = central->write(mac, {{BLETransport::kCommandCharUUID, sealed}});
    clock.runUntilIdle();
    EXPECT_EQ(central->writeStatus(again->at(0)), 0);
    EXPECT_EQ(commands.size(), 2u);
}

// Anyone in radio range may write garbage, no key needed: the refusal is written once, then counted
// and the count written when its minute ends.
TEST_F(BLETransportTest, RejectedWritesAreWrittenOnceAndThenCountedAMinute) {
    start();
    auto central = phone();
    const auto mac = findMac(*central);
    ASSERT_TRUE(central->connect(mac));
    // Made after connecting, so it records from here on; the filters below then pick out the
    // rejection lines alone.
    LogCapture log;
    for (int i = 0; i < 500; ++i) {
        // 40 bytes leave room for nonce and tag, so these writes are not refused for being too
        // short.
        const auto written = central->write(mac, {{BLETransport::kCommandCharUUID, *crypto::randomBytes(40)}});
        ASSERT_TRUE(written);
        // Running the clock inside the loop makes each write a separate refusal. It must not carry
        // time past the minute, or the count would be written before the single-line check.
        clock.runUntilIdle();
        EXPECT_EQ(central->writeStatus(written->at(0)), 0x0F);
    }
    EXPECT_EQ(log.captured().filter(QStringLiteral("command write rejected")).size(), 1);
    // One second more than the minute, so its end has surely passed. Of the 500 refusals the first
    // was written at once, which leaves 499 for the count.
    clock.advance(std::chrono::seconds(61));
    const QStringList lines = log.captured().filter(QStringLiteral("command write rejected"));
    ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines[1].contains(QStringLiteral("499 more times in the last minute"))) << lines[1].toStdString();
    EXPECT_TRUE(commands.empty());
}

// The state and the identity a phone reads are sealed under the account's key like commands: written
// back as a command they are refused, each value opening only as what it was sealed as.
TEST_F(BLETransportTest, AValueReadFromTheMacIsNoCommandWhenWrittenBack) {
    start();
    auto central = phone();
    const auto mac = findMac(*central);
    ASSERT_TRUE(central->connect(mac));
    // The state deliberately carries the fields of a command, so its content could pass for one.
    // Only the kind it was sealed as tells them apart.
    broadcast(QJsonObject{{"remoteChargeLimit", 70.0}, {"commandTimestamp", 1.0e9}, {"targetDeviceID", "X"}});
    for (const QString& characteristic : {BLETransport::kStateCharUUID, BLETransport::kDeviceIDCharUUID}) {
        const QByteArray value = central->readLong(mac, characteristic).value;
        // An empty value would be refused as a command anyway and the check below would prove
        // nothing.
        ASSERT_FALSE(value.isEmpty());
        const auto written = central->write(mac, {{BLETransport::kCommandCharUUID, value}});
        ASSERT_TRUE(written);
        clock.runUntilIdle();
        EXPECT_EQ(central->writeStatus(written->at(0)), 0x0F) << characteristic.toStdString();
    }
    EXPECT_TRUE(commands.empty());
}

// Follows two phones through subscribing and leaving, checking who is notified and when the
// connected flag turns.
TEST_F(BLETransportTest, ConnectedFlagCountsSubscriptionsAndDoorbellReachesSubscribers) {
    start();
    auto first = phone();
    auto second = phone();
    // The identifier the first phone found is used by the second as well, without a scan of its
    // own.
    const auto mac = findMac(*first);
    ASSERT_TRUE(first->connect(mac));
    ASSERT_TRUE(second->connect(mac));

    // Subscribing before any state rings nothing.
    ASSERT_TRUE(first->subscribe(mac, BLETransport::kStateCharUUID));
    clock.runUntilIdle();
    EXPECT_TRUE(transport->isConnected());
    EXPECT_TRUE(first->notifications().empty());

    broadcast(longState());
    ASSERT_EQ(first->notifications().size(), 1u);
    // The notification is a single byte 0x01 and carries no state; a phone that hears it reads the
    // characteristic for the content.
    EXPECT_EQ(first->notifications()[0].value, QByteArray(1, '\x01'));
    // The second phone is connected but has not subscribed, so it gets no notification.
    EXPECT_TRUE(second->notifications().empty());

    // A late subscriber hears the doorbell at once, alone.
    ASSERT_TRUE(second->subscribe(mac, BLETransport::kStateCharUUID));
    clock.runUntilIdle();
    EXPECT_EQ(second->notifications().size(), 1u);
    EXPECT_EQ(first->notifications().size(), 1u);

    // One central leaving leaves the other connected; the last one leaving ends it.
    ASSERT_TRUE(first->unsubscribe(mac, BLETransport::kStateCharUUID));
    clock.runUntilIdle();
    EXPECT_TRUE(transport->isConnected());
    // It never unsubscribes: its subscription has to go with the link, or the flag would stay
    // true.
    second.reset(); // its program ends
    clock.runUntilIdle();
    EXPECT_FALSE(transport->isConnected());
    // Only the turns of the flag are reported. The second subscription and the first phone's
    // leaving changed nothing, so there are two entries and not four.
    EXPECT_EQ(connectivity, (std::vector<bool>{true, false}));
}

// The doorbell rings only while someone listens for it, and then at every broadcast, whatever case
// the central wrote the characteristic in.
TEST_F(BLETransportTest, EveryBroadcastRingsWhoeverListensForTheStateNow) {
    start();
    broadcast(longState()); // nobody listens yet
    auto central = phone();
    const auto mac = findMac(*central);
    ASSERT_TRUE(central->connect(mac));
    // Subscribed in lower case while the transport publishes its own spelling: UUIDs must be
    // matched without regard to case here and when unsubscribing below.
    ASSERT_TRUE(central->subscribe(mac, BLETransport::kStateCharUUID.toLower()));
    clock.runUntilIdle();
    ASSERT_EQ(central->notifications().size(), 1u) << "rung on subscribing: a state is there";

    {
        // A broadcast every few seconds is routine: the console hears it only when asked for.
        const LogCapture log;
        // Two broadcasts on top of the one ring at subscribing make the three notifications
        // expected below.
        for (int i = 0; i < 2; ++i)
            broadcast(QJsonObject{{"percentage", 70 + i}});
        EXPECT_FALSE(log.contains(QStringLiteral("broadcast doorbell"), QtInfoMsg))
            << log.captured().join('\n').toStdString();
    }
    EXPECT_EQ(central->notifications().size(), 3u);

    ASSERT_TRUE(central->unsubscribe(mac, BLETransport::kStateCharUUID.toLower()));
    clock.runUntilIdle();
    broadcast(QJsonObject{{"percentage", 73}});
    // Still 3: the broadcast after unsubscribing rang nobody, although its state was stored.
    EXPECT_EQ(central->notifications().size(), 3u);
    ASSERT_TRUE(central->subscribe(mac, BLETransport::kStateCharUUID));
    clock.runUntilIdle();
    broadcast(QJsonObject{{"percentage", 74}});
    EXPECT_EQ(central->notifications().size(), 5u) << "one on subscribing, one for the broadcast";
    EXPECT_EQ(BLETransport::open(kKey, central->readLong(mac, BLETransport::kStateCharUUID).value,
                                 BLETransport::Sealed::State),
              (QJsonObject{{"percentage", 74}}));
}

// Losing the radio ends links and advertising but keeps the peripheral and its values, unlike a
// key refusal, where none is ever made.
TEST_F(BLETransportTest, RadioOffAndOnAdvertisesAgainWithTheSameService) {
    start();
    auto central = phone();
    const auto mac = findMac(*central);
    ASSERT_TRUE(central->connect(mac));
    ASSERT_TRUE(central->subscribe(mac, BLETransport::kStateCharUUID));
    broadcast(longState());
    // Kept as ciphertext, not as opened state: only the same bytes after the power cycle show that
    // nothing was sealed again.
    const QByteArray sealed = central->readLong(mac, BLETransport::kStateCharUUID).value;

    machine.radio().setPowered(false);
    clock.runUntilIdle();
    EXPECT_FALSE(transport->isConnected());
    // 4 is the state the simulated radio reports once its power is off.
    EXPECT_EQ(lastDiagnostic(), "mac: peripheral state=4 (not ready)");
    EXPECT_EQ(findMac(*central), 0u);

    machine.radio().setPowered(true);
    clock.runUntilIdle();
    EXPECT_EQ(findMac(*central), mac);
    // The earlier link ended with the power, so the phone connects anew before it reads.
    ASSERT_TRUE(central->connect(mac));
    // One service, not two: coming back on air must not add it a second time.
    EXPECT_EQ(central->services(mac).size(), 1);
    // The service was not built again: it still serves the state sealed before.
    EXPECT_EQ(central->readLong(mac, BLETransport::kStateCharUUID).value, sealed);
    // The factory ran once, so the same peripheral lived through the power cycle.
    EXPECT_EQ(peripheralsMade, 1);
}

// Stopping drops the phone's link and takes the Mac out of scans while the radio stays on. The
// next start brings it back under the same identifier.
TEST_F(BLETransportTest, StopTakesTheServiceOffAndTheNextStartPublishesItAgain) {
    start();
    broadcast(longState());
    auto central = phone();
    const auto mac = findMac(*central);
    ASSERT_TRUE(central->connect(mac));
    ASSERT_TRUE(central->subscribe(mac, BLETransport::kStateCharUUID));
    clock.runUntilIdle();
    ASSERT_TRUE(transport->isConnected());

    transport->stop();
    clock.runUntilIdle();
    EXPECT_FALSE(transport->isConnected());
    EXPECT_EQ(findMac(*central), 0u);
    // The phone itself must see the link drop, not merely stop finding the Mac.
    EXPECT_TRUE(central->wasDisconnected(mac));

    transport->startAdvertising("A1B2C3D4-0000-4000-8000-00000000F00D");
    clock.runUntilIdle();
    ASSERT_EQ(findMac(*central), mac);
    ASSERT_TRUE(central->connect(mac));
    EXPECT_FALSE(central->wasDisconnected(mac)) << "the new link has not dropped";
    // No broadcast came after the restart, so the last state must have survived stop().
    EXPECT_EQ(BLETransport::open(kKey, central->readLong(mac, BLETransport::kStateCharUUID).value,
                                 BLETransport::Sealed::State),
              longState());
}

// A controller's stack as a peripheral on a real machine sees it, reduced to the bytes it carries:
// the test plays the air (centrals connecting, reading, writing, subscribing, going) and looks at
// what the stack was told to send.
class FakeLink final : public GattLink {
public:
    // One notification as the stack was told to send it, with the central it was meant for.
    struct Sent {
        CentralId central = 0;
        QString characteristic;
        QByteArray value;
    };
    // Everything that crosses the link, held by shared pointer: the peripheral owns the FakeLink,
    // so the test needs its own hold on the records. Answers are kept by request number, and a
    // repeated number overwrites the earlier answer.
    struct Air {
        // The way in: the tests call this to play what centrals do. It is set when the link is
        // started.
        std::shared_ptr<Events> events;
        std::map<quint64, std::pair<AttError, QByteArray>> reads;
        std::map<quint64, std::vector<AttError>> writes;
        std::vector<Sent> notifications;
        std::map<QString, AttributeValue> served;
        bool published = false;
        bool advertising = false;
    };

    explicit FakeLink(std::shared_ptr<Air> air) : air_(std::move(air)) {}
    void start(std::shared_ptr<Events> events) override {
        air_->events = std::move(events);
        // Reports the radio as on from within start(), so publishing and advertising need no
        // further step from a test.
        air_->events->linkStateChanged(RadioState::PoweredOn);
    }
    void publish(const GattService&) override { air_->published = true; }
    void unpublish() override { air_->published = false; }
    void advertise(const Advertisement&) override { air_->advertising = true; }
    void stopAdvertising() override { air_->advertising = false; }
    void answerRead(quint64 request, AttError status, const QByteArray& chunk) override {
        air_->reads[request] = {status, chunk};
    }
    void answerWrites(quint64 request, const std::vector<AttError>& answers) override {
        air_->writes[request] = answers;
    }
    bool sendNotification(CentralId central, const QString& characteristic, const QByteArray& value) override {
        air_->notifications.push_back({central, characteristic, value});
        // Reports each notification as sent, so these tests do not cover a stack that declines
        // one.
        return true;
    }
    void serveValue(const QString& characteristic, const AttributeValue& value) override {
        air_->served[characteristic] = value;
    }

private:
    std::shared_ptr<Air> air_;
};

// The transport on a peripheral whose stack only carries bytes: every decision is the one the
// simulated radio makes too.
class BLETransportOverALink : public ::testing::Test {
protected:
    void SetUp() override {
        BLETransport::Collaborators c;
        c.scheduler = &clock;
        c.makePeripheral = [this](std::shared_ptr<SerialQueue> queue, PeripheralDelegate& delegate) {
            // The link moves into the peripheral, while air stays shared with the fixture.
            // Capturing this reaches the same records the tests look at.
            return std::make_unique<LinkedPeripheral>(std::make_unique<FakeLink>(air), std::move(queue), delegate);
        };
        c.fetchKey = [](BLETransport::KeyAnswer answer) { answer(kKey); };
        c.defaults = std::make_shared<MemoryPreferences>();
        transport = std::make_unique<BLETransport>(std::move(c));
        transport->setOnCommandReceived([this](const QJsonObject& command) { commands.push_back(command); });
        transport->startAdvertising("A1B2C3D4-0000-4000-8000-00000000F00D");
        clock.runUntilIdle();
        // A fatal failure in SetUp keeps the test body from running, so no test starts on a
        // transport that is off the air.
        ASSERT_TRUE(air->published);
        ASSERT_TRUE(air->advertising);
    }

    // A whole value read in pieces of 22 bytes, as a central with the smallest packet does.
    std::pair<AttError, QByteArray> readLong(CentralId central, const QString& characteristic) {
        QByteArray whole;
        for (;;) {
            // A fresh number for each read, so at() below cannot find the answer to an earlier
            // one; if no answer came, at() throws and the test fails.
            const quint64 request = nextRequest++;
            air->events->readRequested(request, central, characteristic, int(whole.size()), 22);
            clock.runUntilIdle();
            const auto [status, chunk] = air->reads.at(request);
            if (status != AttError::Success)
                return {status, whole};
            whole += chunk;
            if (chunk.size() < 22)
                return {status, whole};
        }
    }
    void subscribe(CentralId central, bool on) {
        air->events->subscriptionWritten(central, BLETransport::kStateCharUUID, on);
        clock.runUntilIdle();
    }
    void broadcast(const QJsonObject& state) {
        transport->broadcastState(QJsonDocument(state).toJson(QJsonDocument::Compact));
        clock.runUntilIdle();
    }

    ManualScheduler clock;
    std::shared_ptr<FakeLink::Air> air = std::make_shared<FakeLink::Air>();
    std::unique_ptr<BLETransport> transport;
    std::vector<QJsonObject> commands;
    quint64 nextRequest = 1;
};

// The stack sends the one-byte doorbell, to the subscribers of each broadcast and to a late
// subscriber alone, while reads still get the sealed state.
TEST_F(BLETransportOverALink, TheDoorbellGoesToTheCentralsThatListenAndReadsGetTheSealedState) {
    subscribe(1, true);
    EXPECT_TRUE(air->notifications.empty()) << "no state yet: nothing to ring for";
    broadcast(longState());
    ASSERT_EQ(air->notifications.size(), 1u);
    EXPECT_EQ(air->notifications[0].central, 1u);
    EXPECT_EQ(air->notifications[0].value, QByteArray(1, '\x01'));

    subscribe(2, true);
    ASSERT_EQ(air->notifications.size(), 2u);
    EXPECT_EQ(air->notifications[1].central, 2u) << "the late subscriber alone";
    EXPECT_EQ(air->notifications[1].value, QByteArray(1, '\x01'));

    const auto [status, sealed] = readLong(2, BLETransport::kStateCharUUID);
    EXPECT_EQ(status, AttError::Success);
    EXPECT_EQ(BLETransport::open(kKey, sealed, BLETransport::Sealed::State), longState());

    broadcast(QJsonObject{{"percentage", 50.0}});
    // One from the first broadcast, one for the late subscriber and two from this broadcast.
    ASSERT_EQ(air->notifications.size(), 4u);
    // The order of the two is left open. With centrals 1 and 2, the sum is 3 only if each was rung
    // once; the same one twice would give 2 or 4.
    EXPECT_EQ(air->notifications[2].central + air->notifications[3].central, 3u) << "both centrals rung";
}

// Every request of a batch is answered on its own through the stack: a command that does not open is
// refused with error 15 and reaches nobody.
TEST_F(BLETransportOverALink, AWriteBatchIsAnsweredRequestByRequest) {
    const QJsonObject good{{"remoteChargeLimit", 70.0}, {"commandTimestamp", 1.0e9}};
    const QByteArray sealed = *BLETransport::seal(kKey, good, BLETransport::Sealed::Command);
    // 7 is the number of the whole batch, under which one list of five answers comes back in
    // request order. The 40 bytes of x are long enough for nonce and tag but do not authenticate.
    air->events->writesRequested(7, {WriteRequest{1, BLETransport::kCommandCharUUID, 0, sealed},
                                     WriteRequest{1, BLETransport::kCommandCharUUID, 0, sealed.left(27)},
                                     WriteRequest{1, "00000000-0000-0000-0000-000000000000", 0, sealed},
                                     WriteRequest{1, BLETransport::kCommandCharUUID, 0, QByteArray(40, 'x')},
                                     WriteRequest{1, BLETransport::kStateCharUUID, 0, sealed}});
    clock.runUntilIdle();
    EXPECT_EQ(air->writes.at(7),
              (std::vector<AttError>{AttError::Success, AttError::InsufficientEncryption, AttError::AttributeNotFound,
                                     AttError::InsufficientEncryption, AttError::AttributeNotFound}));
    // The four refused requests leave no trace here, and they do not hold back the good one ahead
    // of them.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], good);
}

// Each central is its own: one going drops its own subscriptions, and the flag holds while another
// still listens.
TEST_F(BLETransportOverALink, OneCentralGoingLeavesTheOthersConnected) {
    subscribe(1, true);
    subscribe(2, true);
    EXPECT_TRUE(transport->isConnected());
    // The central goes without unsubscribing, so dropping its subscription is left to the
    // peripheral.
    air->events->centralGone(1);
    clock.runUntilIdle();
    EXPECT_TRUE(transport->isConnected());
    broadcast(longState());
    ASSERT_EQ(air->notifications.size(), 1u);
    EXPECT_EQ(air->notifications[0].central, 2u) << "the central that went hears nothing";
    air->events->centralGone(2);
    clock.runUntilIdle();
    EXPECT_FALSE(transport->isConnected());
}

// A value that is an error is answered as that error, and a read beyond the end as invalid offset,
// never as an empty value.
TEST(LinkedPeripheral, AnErrorValueIsServedAsTheError) {
    ManualScheduler clock;
    // A delegate that records only how reads were answered. It is declared before the peripheral,
    // which takes it by reference, and so outlives it.
    struct Quiet final : PeripheralDelegate {
        void radioStateChanged(RadioState) override {}
        void centralSubscribed(CentralId, const QString&) override {}
        void centralUnsubscribed(CentralId, const QString&) override {}
        void readServed(CentralId, const QString&, int, int, AttError answer) override { answers.push_back(answer); }
        std::vector<AttError> writesReceived(const std::vector<WriteRequest>&) override { return {}; }
        std::vector<AttError> answers;
    } delegate;
    auto air = std::make_shared<FakeLink::Air>();
    LinkedPeripheral peripheral(std::make_unique<FakeLink>(air), clock.makeSerialQueue("test.ble"), delegate);
    peripheral.addService(
        GattService{"E20A39F4-73F5-4BC4-A12F-17D1AD07A961",
                    true,
                    {{"6B28F3C6-8A45-4F1F-B9C1-3A8627E5A9D2", property::kRead, permission::kReadable},
                     {"C1F4A2E8-5D63-4B17-9E2A-7F8B0C3D6E91", property::kWrite, permission::kWriteable}}});
    // An empty value with an error status. Reading it has to give that status, since an empty
    // success would look like a value that is merely empty.
    peripheral.setValue("6B28F3C6-8A45-4F1F-B9C1-3A8627E5A9D2", AttributeValue{{}, AttError::InsufficientEncryption});
    struct Case {
        const char* what;
        QString characteristic;
        int offset;
        AttError answer;
    };
    // Three different refusals: the value's own error, a characteristic without read access, and a
    // UUID the service does not have.
    const std::vector<Case> cases = {
        {"error value", "6B28F3C6-8A45-4F1F-B9C1-3A8627E5A9D2", 0, AttError::InsufficientEncryption},
        {"not readable", "C1F4A2E8-5D63-4B17-9E2A-7F8B0C3D6E91", 0, AttError::ReadNotPermitted},
        {"unknown", "00000000-0000-0000-0000-000000000000", 0, AttError::AttributeNotFound},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // The case index serves as the request number, 0 to 2; the reads below use 10 and 11 to
        // stay clear of them.
        air->events->readRequested(i, 1, cases[i].characteristic, cases[i].offset, 22);
        clock.runUntilIdle();
        EXPECT_EQ(air->reads.at(i).first, cases[i].answer);
        EXPECT_TRUE(air->reads.at(i).second.isEmpty());
    }
    peripheral.setValue("6B28F3C6-8A45-4F1F-B9C1-3A8627E5A9D2", AttributeValue{QByteArray("abc")});
    // Offset 3 is the end of "abc" and gives an empty success, while offset 4 is beyond it and an
    // error. The lower-case UUID must find the same characteristic.
    air->events->readRequested(10, 1, "6b28f3c6-8a45-4f1f-b9c1-3a8627e5a9d2", 3, 22);
    air->events->readRequested(11, 1, "6B28F3C6-8A45-4F1F-B9C1-3A8627E5A9D2", 4, 22);
    clock.runUntilIdle();
    EXPECT_EQ(air->reads.at(10), std::make_pair(AttError::Success, QByteArray()));
    EXPECT_EQ(air->reads.at(11).first, AttError::InvalidOffset);
    // Three refused reads from the loop and these two: errors are reported to the delegate as well
    // as successes.
    EXPECT_EQ(delegate.answers.size(), 5u) << "every read reported";
}

TEST(BLETransportSealing, FingerprintAndSealedFormAreThePlatformsOwn) {
    // The first two bytes of SHA-256 over the key, in lower-case hex.
    EXPECT_EQ(BLETransport::fingerprint(kKey), QString::fromLatin1(crypto::sha256(kKey).left(2).toHex()));
    // Two bytes make four hex digits.
    EXPECT_EQ(BLETransport::fingerprint(kKey).size(), 4);
    const auto sealed = BLETransport::seal(kKey, QJsonObject{{"a", 1}}, BLETransport::Sealed::State);
    ASSERT_TRUE(sealed);
    // Nonce, ciphertext of {"a":1}, tag: nothing else; the kind is bound in the tag, not sent.
    EXPECT_EQ(sealed->size(), 12 + 7 + 16);
    // The same payload under the same key and kind gives other bytes, since each sealing takes a
    // new nonce.
    EXPECT_NE(*BLETransport::seal(kKey, QJsonObject{{"a", 1}}, BLETransport::Sealed::State), *sealed);
    EXPECT_EQ(BLETransport::open(kKey, *sealed, BLETransport::Sealed::State), (QJsonObject{{"a", 1}}));
    // A value opened as another kind yields an empty optional, just as one that fails to
    // authenticate, which is what keeps a state from passing as a command.
    EXPECT_EQ(BLETransport::open(kKey, *sealed, BLETransport::Sealed::Command), std::nullopt);
    EXPECT_EQ(BLETransport::open(kKey, *sealed, BLETransport::Sealed::DeviceIdentity), std::nullopt);
    // As the platform seals a state, with its kind as associated data.
    EXPECT_EQ(crypto::aesGcmOpen(kKey, *sealed, QByteArrayLiteral("app.brenmoralix.ble.state")),
              QByteArray(R"({"a":1})"));
}

} // namespace
