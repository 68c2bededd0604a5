#include "tests/programs/SimulatedMacs.h"

#include "core/sync/BLETransport.h"
#include "core/sync/LocalSyncTransport.h"
#include "core/sync/RemoteCommandGate.h"
#include "platform/bluetooth/SimulatedCentral.h"
#include "platform/discovery/ServiceDiscovery.h"
#include "tools/harness/PostgresCluster.h"

// Two simulated Macs of one user on one machine, each with its own root, service and application
// (offscreen), syncing through one database: a PostgreSQL server of the test's own, or the embedded
// SQLite file both point at.

namespace {

using namespace e2e;

// A phone near a Mac, doing what a phone's application does over that Mac's radio: it connects to
// the peripheral advertising under the application's name once it hears the machine's
// announcements (which carry the answers to its writes), and when the link drops before a write is
// answered it finds the Mac again and writes once more.
class Phone {
public:
    explicit Phone(const QString& machineSocket)
        : central_(std::make_shared<platform::machine::SocketChannel>(machineSocket)) {}

    bool connect(int timeoutMs) {
        return waitFor([&] { return connectOnce(); }, timeoutMs);
    }

    // A whole value, read in pieces; nothing when the read failed.
    std::optional<QByteArray> read(const QString& characteristic) {
        const auto read = central_.readLong(mac_, characteristic);
        return read.status == 0 ? std::optional<QByteArray>(read.value) : std::nullopt;
    }

    // The Mac's answer to writing `value` into `characteristic`; nothing when none came within
    // `timeoutMs`.
    std::optional<int> write(const QString& characteristic, const QByteArray& value, int timeoutMs) {
        std::optional<quint64> request;
        std::optional<int> answer;
        waitFor(
            [&] {
                if (request && (answer = central_.writeStatus(*request)))
                    return true;
                if (request && !central_.wasDisconnected(mac_))
                    return false;
                // Not sent yet, or the link dropped with the write unanswered.
                request.reset();
                if (central_.wasDisconnected(mac_)) {
                    ++reconnects_;
                    if (!connectOnce())
                        return false;
                }
                if (const auto sent = central_.write(mac_, {{characteristic, value}}))
                    request = sent->at(0);
                return false;
            },
            timeoutMs);
        return answer;
    }

    // What the phone still sees, for a failure's message.
    std::string describe() {
        const auto found = central_.scan();
        const bool advertised =
            std::any_of(found.begin(), found.end(), [&](const auto& entry) { return entry.peripheral == mac_; });
        return "phone hears the machine " + std::to_string(central_.isReceivingEvents()) + ", Mac still advertised " +
               std::to_string(advertised) + ", the link dropped " + std::to_string(central_.wasDisconnected(mac_)) +
               ", reconnected " + std::to_string(reconnects_) + " times";
    }

private:
    bool connectOnce() {
        if (!central_.isReceivingEvents())
            return false;
        for (const auto& found : central_.scan()) {
            if (found.localName == BLETransport::kLocalName && central_.connect(found.peripheral)) {
                mac_ = found.peripheral;
                return true;
            }
        }
        return false;
    }

    platform::bluetooth::SimulatedCentral central_;
    platform::bluetooth::SimulatedCentral::PeripheralId mac_ = 0;
    int reconnects_ = 0;
};

class SyncEndToEndTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        ASSERT_TRUE(database.ready()) << database.error().toStdString();
        for (SimulatedMac* mac : {&a, &b}) {
            ASSERT_TRUE(mac->placeDatabase(database.location(), database.accountKeyFile()));
            mac->shareDiscovery(discoveryDir.path());
        }
        ASSERT_NO_FATAL_FAILURE(a.start());
        ASSERT_NO_FATAL_FAILURE(b.start());
        ASSERT_TRUE(waitFor([this] { return a.deviceID() && b.deviceID(); }, 60000)) << a.log() << b.log();
        idA = *a.deviceID();
        idB = *b.deviceID();
    }

    // From the moment A's record in the database holds `percent` until B's application has it
    // through a push, in milliseconds; nothing when either does not happen within `timeoutMs`.
    std::optional<qint64> propagation(double percent, int timeoutMs) {
        const QString inB = QStringLiteral("%1(%2% macOS)").arg(a.name(), QString::number(percent));
        QElapsedTimer clock;
        clock.start();
        std::optional<qint64> saved;
        std::optional<qint64> received;
        waitFor(
            [&] {
                if (!saved && database.percentage(idA) == percent)
                    saved = clock.elapsed();
                if (!received && b.logContains(inB))
                    received = clock.elapsed();
                return saved && received;
            },
            timeoutMs, 10);
        if (!saved || !received)
            return std::nullopt;
        return *received - *saved;
    }

    SharedDatabase database{GetParam()};
    QTemporaryDir discoveryDir;
    SimulatedMac a{QStringLiteral("Mac A")};
    SimulatedMac b{QStringLiteral("Mac B")};
    QString idA;
    QString idB;
};

TEST_P(SyncEndToEndTest, TwoMacsShareTheirStatusTheRegistryAndTheKeyAndAChargeChangeArrivesByPush) {
    // Both status records and a registry that lists both devices.
    const QStringList both{status::recordName(idA), status::recordName(idB)};
    ASSERT_TRUE(waitFor(
        [&] {
            const QStringList names = database.statusRecordNames();
            const QString registry = database.registryFields();
            return names.contains(both[0]) && names.contains(both[1]) && names.contains(status::kRegistryName) &&
                   registry.contains(idA) && registry.contains(idB);
        },
        60000))
        << database.statusRecordNames().join(QLatin1Char(' ')).toStdString() << "\nregistry "
        << database.registryFields().toStdString() << "\n"
        << a.log() << b.log();

    // One key for the account, in both keychains.
    ASSERT_TRUE(waitFor([&] { return a.sharedKeyFingerprint() && b.sharedKeyFingerprint(); }, 60000))
        << a.log() << b.log();
    EXPECT_EQ(*a.sharedKeyFingerprint(), *b.sharedKeyFingerprint());

    // With the key, B's application is on the air: a phone near B finds it, reads B's identity
    // sealed under the account's key, and a write it cannot open is refused.
    Phone phone(b.machineSocket());
    ASSERT_TRUE(phone.connect(60000)) << b.log();
    const std::optional<QByteArray> identity = phone.read(BLETransport::kDeviceIDCharUUID);
    ASSERT_TRUE(identity) << phone.describe();
    EXPECT_EQ(BLETransport::open(*a.sharedKey(), *identity, BLETransport::Sealed::DeviceIdentity),
              (QJsonObject{{"deviceID", idB}}));
    const std::optional<int> refused = phone.write(BLETransport::kCommandCharUUID, QByteArray(40, 'x'), 60000);
    EXPECT_EQ(refused, 0x0F) << "answer " << refused.value_or(-1) << ", " << phone.describe() << "\n" << b.log();

    // A's charge moves; A saves it on its next cycle, and the push brings it to B at once.
    ASSERT_TRUE(a.simctl({QStringLiteral("charge"), QStringLiteral("71")}));
    const std::optional<qint64> delay = propagation(71, 60000);
    ASSERT_TRUE(delay) << a.log() << b.log();
    EXPECT_LT(*delay, 2000) << "from A's save to B's cache, in ms";
    EXPECT_TRUE(a.running() && b.running()) << a.log() << b.log();
}

// A restarts with twelve devices registered, two of them live (A and B) and ten that never saved, all
// of them named after B in any order of names: the clean-up at A's start takes the registry down to
// ten by the ids that never saved, and B keeps its record and its group.
TEST_P(SyncEndToEndTest, ARestartWithTwelveRegisteredDevicesKeepsTheLiveMacsRecordAndGroup) {
    ASSERT_TRUE(waitFor(
        [&] {
            const QStringList listed = database.registered();
            return listed.contains(idA) && listed.contains(idB) && database.percentage(idB);
        },
        60000))
        << a.log() << b.log();
    ASSERT_TRUE(database.writeGroup(idB, QStringLiteral("Work")));
    QStringList listed = database.registered();
    for (int i = 0; i < 10; ++i)
        listed.append(QStringLiteral("FFFFFFFF-FFFF-4FFF-8FFF-%1").arg(i, 12, 10, QLatin1Char('0')));
    ASSERT_TRUE(database.writeRegistered(listed));
    ASSERT_EQ(database.registered().size(), 12);

    a.stopApp();
    ASSERT_NO_FATAL_FAILURE(a.startApp());
    ASSERT_TRUE(waitFor([&] { return database.registered().size() != 12; }, 60000)) << "no clean-up\n" << a.log();
    const QStringList kept = database.registered();
    EXPECT_EQ(kept.size(), 10) << kept.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(kept.contains(idA) && kept.contains(idB)) << kept.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(database.statusRecordNames().contains(status::recordName(idB)));
    EXPECT_EQ(database.group(idB), QStringLiteral("Work"));
    EXPECT_TRUE(a.running() && b.running()) << a.log() << b.log();
}

// Another Mac's limit through each channel in turn: a command written into B's record (as Mac A's
// remote-control write does), one over the local network from a peer holding the account's key, and
// one from a phone over Bluetooth. B's SMC follows each once; the same commands again, one dated an
// hour ahead, and the last one after B restarts are not carried out. B's charge never shows in A's
// record or history.
TEST_P(SyncEndToEndTest, AnotherMacsLimitArrivesThroughEachChannelOnceAndNeverAgain) {
    ASSERT_TRUE(b.simctl({QStringLiteral("charge"), QStringLiteral("37")}));
    ASSERT_TRUE(waitFor([&] { return a.sharedKey() && b.sharedKey() && database.percentage(idB) == 37; }, 60000))
        << a.log() << b.log();
    const QByteArray key = *b.sharedKey();
    const auto now = [] { return std::chrono::system_clock::now(); };
    const auto limitIs = [&](int limit) { return waitFor([&] { return b.smcLimit() == limit; }, 60000); };
    const auto applied = [&] { return b.logCount(QStringLiteral("applyRemoteCommand applied")); };

    // Through the record store.
    const platform::WallTime storeTime = now();
    ASSERT_TRUE(database.writeCommand(idB, 72, storeTime, idA));
    ASSERT_TRUE(limitIs(72)) << "SMC limit " << b.smcLimit().value_or(-1) << "\n" << b.log();
    EXPECT_EQ(applied(), 1);

    // Over the local network, from a peer that found B through discovery and holds the key.
    const auto registry = platform::discovery::makeLoopbackRegistry(discoveryDir.path());
    struct Ignored final : devicesync::RemoteCommands {
        void apply(const SharedBatteryState&, devicesync::Source) override {}
    } ignored;
    devicesync::LocalSyncTransport peer({&platform::Scheduler::shared(), registry.get(),
                                         [key](std::function<void(std::optional<QByteArray>)> answer) { answer(key); },
                                         &ignored});
    peer.startBrowsing(idB);
    ASSERT_TRUE(waitFor([&] { return peer.isConnected(); }, 60000)) << b.log();
    const RemoteCommand lanCommand{.limit = 71, .targetDeviceID = idB, .timestamp = now(), .senderDeviceID = idA};
    ASSERT_TRUE(peer.send(lanCommand));
    ASSERT_TRUE(limitIs(71)) << b.log();
    EXPECT_EQ(applied(), 2);

    // From a phone near B, over Bluetooth.
    Phone phone(b.machineSocket());
    ASSERT_TRUE(phone.connect(60000)) << b.log();
    const auto bluetoothCommand =
        BLETransport::seal(key,
                           *SharedBatteryState::localSyncCommandDictionary(RemoteCommand{
                               .limit = 70, .targetDeviceID = idB, .timestamp = now(), .senderDeviceID = idA}),
                           BLETransport::Sealed::Command);
    ASSERT_TRUE(bluetoothCommand);
    EXPECT_EQ(phone.write(BLETransport::kCommandCharUUID, *bluetoothCommand, 60000), 0) << phone.describe();
    ASSERT_TRUE(limitIs(70)) << b.log();
    EXPECT_EQ(applied(), 3);

    // The same three again, and one written straight into the record dated an hour ahead: none is
    // carried out. A later valid one still is.
    // Counted by reason: B's own profile, mirrored into its record after each command, is ignored too.
    // The second repeat is told in the minute's count of refusals, so the wait outlasts a minute.
    const QString late = QStringLiteral("a command as late was applied already");
    const QString ahead = QStringLiteral("its time is more than 60 s ahead of this Mac's clock");
    const qsizetype repeatsBefore = b.refusals(late);
    const qsizetype aheadBefore = b.refusals(ahead);
    ASSERT_TRUE(peer.send(lanCommand));
    EXPECT_EQ(phone.write(BLETransport::kCommandCharUUID, *bluetoothCommand, 60000), 0) << phone.describe();
    ASSERT_TRUE(database.writeCommand(idB, 60, now() + std::chrono::hours(1), idA));
    ASSERT_TRUE(
        waitFor([&] { return b.refusals(late) >= repeatsBefore + 2 && b.refusals(ahead) > aheadBefore; }, 150000))
        << b.log();
    EXPECT_EQ(b.smcLimit(), 70);
    EXPECT_EQ(applied(), 3);
    const platform::WallTime lastCommandTime = now();
    ASSERT_TRUE(database.writeCommand(idB, 74, lastCommandTime, idA));
    ASSERT_TRUE(limitIs(74)) << b.log();
    EXPECT_EQ(applied(), 4);

    // B restarts while its last command is still young and in its record (written there again: B's
    // own profile, mirrored after each settings change, has taken its keys since): it is not carried
    // out again.
    b.stopApp();
    const qsizetype ignoredAtRestart = b.refusals(late);
    ASSERT_TRUE(database.writeCommand(idB, 74, lastCommandTime, idA));
    ASSERT_NO_FATAL_FAILURE(b.startApp());
    ASSERT_TRUE(waitFor([&] { return b.refusals(late) > ignoredAtRestart; }, 60000)) << b.log();
    EXPECT_EQ(applied(), 4);
    EXPECT_EQ(b.smcLimit(), 74);

    // A follows B, yet A's record and history hold A's own charge only.
    EXPECT_EQ(database.percentage(idA), 50);
    for (const double percentage : a.historyPercentages())
        EXPECT_NE(percentage, 37) << "B's charge in A's history";
    EXPECT_TRUE(a.running() && b.running()) << a.log() << b.log();
}

// Mac A's application drawn on a desktop of the test's own (an X server, a session bus with a status
// area) and driven as its user does; Mac B as before.
// Mac A's application drawn on a desktop of the test's own and driven as its user does; Mac B as before.
class SyncDesktopEndToEndTest : public SyncEndToEndTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(desktop.prepare(a));
        ASSERT_NO_FATAL_FAILURE(SyncEndToEndTest::SetUp());
    }

    FleetDesktop desktop{QStringLiteral("fleet-e2e")};
};

// A's user opens the dashboard from the tray, goes to the ecosystem page, opens the menu of B's card
// in the fleet grid and sets B's limit to 70 from the keyboard. B's SMC follows within a fleet cycle
// or two, the command is carried out once, and A's own limit, record and history stay A's.
TEST_P(SyncDesktopEndToEndTest, AnotherMacsLimitSetFromTheFleetGridReachesItsSmc) {
    ASSERT_TRUE(b.simctl({QStringLiteral("charge"), QStringLiteral("37")}));
    ASSERT_TRUE(waitFor([&] { return a.logContains(QStringLiteral("Mac B(37% macOS)")); }, 60000)) << a.log();
    ASSERT_TRUE(waitFor([&] { return a.smcLimit() == 80 && b.smcLimit() == 80; }, 60000));
    ASSERT_NO_FATAL_FAILURE(desktop.setOtherMacsLimit(a, 70));
    QElapsedTimer sent;
    sent.start();
    ASSERT_TRUE(waitFor([&] { return b.smcLimit() == 70; }, 60000))
        << "B's SMC limit " << b.smcLimit().value_or(-1) << "\n"
        << a.log() << b.log();
    EXPECT_LE(sent.elapsed(), 10000) << "ms from Set Limit to B's SMC";
    EXPECT_EQ(b.logCount(QStringLiteral("applyRemoteCommand applied")), 1) << b.log();

    // The command was B's: A's own limit, record and history hold A's alone.
    EXPECT_EQ(a.smcLimit(), 80);
    EXPECT_EQ(database.percentage(idA), 50);
    for (const double percentage : a.historyPercentages())
        EXPECT_NE(percentage, 37) << "B's charge in A's history";
    EXPECT_TRUE(a.running() && b.running()) << a.log() << b.log();
}

// A server of the test's own: one that can go away, with other roles on it (an embedded file has
// neither).
using SyncServerEndToEndTest = SyncEndToEndTest;

// The server away for 30 s: A's saves fail and say so; after it is back A's newest value, taken
// while it was away, reaches the database and B, and both applications lived through it.
TEST_P(SyncServerEndToEndTest, ADatabaseAwayFor30SecondsFailsVisiblyAndRecoversWithNothingLost) {
    ASSERT_TRUE(waitFor([&] { return database.percentage(idA) && database.percentage(idB); }, 60000))
        << a.log() << b.log();

    ASSERT_TRUE(database.cluster().stopServer());
    QElapsedTimer away;
    away.start();
    ASSERT_TRUE(a.simctl({QStringLiteral("charge"), QStringLiteral("73")}));
    EXPECT_TRUE(waitFor([&] { return a.logContains(QStringLiteral("Status saves fail: SYNC: FAIL [")); }, 30000))
        << a.log();
    waitFor([] { return false; }, int(std::max<qint64>(0, 30000 - away.elapsed())), 200);
    EXPECT_TRUE(a.running() && b.running()) << a.log() << b.log();
    ASSERT_TRUE(database.cluster().startServer()) << database.cluster().error().toStdString();

    EXPECT_TRUE(
        waitFor([&] { return a.logContains(QStringLiteral("Status saves work again: SYNC: OK Mac A @")); }, 60000))
        << a.log();
    EXPECT_TRUE(waitFor([&] { return database.percentage(idA) == 73; }, 60000)) << a.log();
    EXPECT_TRUE(waitFor([&] { return b.logContains(QStringLiteral("Mac A(73% macOS)")); }, 60000)) << b.log();
    EXPECT_TRUE(a.running() && b.running()) << a.log() << b.log();
}

// The server down when A's application starts: its saves fail and say so; once the server is back,
// a try soon after saves A's newest charge, the status works again, and B has the charge.
TEST_P(SyncServerEndToEndTest, ADatabaseDownWhenTheApplicationStartsIsReachedOnceItIsBack) {
    ASSERT_TRUE(waitFor([&] { return database.percentage(idA) && database.percentage(idB); }, 60000))
        << a.log() << b.log();
    const QString failing = QStringLiteral("Status saves fail: ");
    const QString working = QStringLiteral("Status saves work again: SYNC: OK Mac A @");
    a.stopApp();
    ASSERT_TRUE(database.cluster().stopServer());
    const qsizetype failures = a.logCount(failing);
    const qsizetype recoveries = a.logCount(working);
    ASSERT_NO_FATAL_FAILURE(a.startApp());
    ASSERT_TRUE(a.simctl({QStringLiteral("charge"), QStringLiteral("64")}));
    EXPECT_TRUE(waitFor([&] { return a.logCount(failing) > failures; }, 60000)) << a.log();
    ASSERT_TRUE(database.cluster().startServer()) << database.cluster().error().toStdString();

    EXPECT_TRUE(waitFor([&] { return a.logCount(working) > recoveries; }, 120000)) << a.log();
    EXPECT_TRUE(waitFor([&] { return database.percentage(idA) == 64; }, 60000)) << a.log();
    EXPECT_TRUE(waitFor([&] { return b.logContains(QStringLiteral("Mac A(64% macOS)")); }, 60000)) << b.log();
    EXPECT_TRUE(a.running() && b.running()) << a.log() << b.log();
}

// Another role of the server beside the account's Macs: the channel it can work out from the
// account's role name is not the account's, so it hears none of the account's saves, and its notices
// make no Mac of the account fetch. B alone of the account's Macs runs; the test's own saves of A's
// record stand for A's, each one push to B.
TEST_P(SyncServerEndToEndTest, AnotherRoleCanNeitherHearNorCauseTheAccountsPushes) {
    ASSERT_TRUE(waitFor([&] { return database.percentage(idA) && database.percentage(idB); }, 60000))
        << a.log() << b.log();
    a.stopApp();
    const auto arrives = [&](int percent) {
        return database.writePercentage(idA, percent) &&
               waitFor([&] { return b.logContains(QStringLiteral("Mac A(%1% macOS)").arg(percent)); }, 60000);
    };
    // B counts the pushes of a minute in a line at its end: the count is read once the minute of the
    // last push is up.
    const auto minuteOfPushesUp = [] { waitFor([] { return false; }, 61000, 500); };
    ASSERT_TRUE(arrives(51)) << b.log();
    minuteOfPushesUp();
    const qsizetype pushesBefore = b.pushesTaken();

    const QString guessed =
        QStringLiteral("brx_") +
        QString::fromLatin1(platform::crypto::sha256(QByteArrayLiteral("brx_alice")).toHex().left(40));
    // Another role of the server, in a session of its own: what any user of the server can do
    // beside the account.
    harness::PostgresSession bob(database.uriAs(QStringLiteral("brx_bob")));
    ASSERT_TRUE(bob.connected()) << bob.error();
    ASSERT_TRUE(bob.run(QStringLiteral("LISTEN \"%1\"").arg(guessed))) << bob.error();
    for (int i = 1; i <= 20; ++i)
        ASSERT_TRUE(bob.run(QStringLiteral("NOTIFY \"%1\", '%2'").arg(guessed).arg(1000000 + i))) << bob.error();
    // Its own notices come back to it once the server has sent them to every listener of the channel.
    int own = 0;
    ASSERT_TRUE(waitFor([&] { return (own += bob.notices()) >= 20; }, 30000)) << own;

    ASSERT_TRUE(arrives(52)) << b.log();
    minuteOfPushesUp();
    EXPECT_EQ(b.pushesTaken(), pushesBefore + 1) << "B took pushes besides the account's save\n" << b.log();
    EXPECT_EQ(bob.notices(), 0) << "another role heard the account's save";
    EXPECT_TRUE(b.running()) << b.log();
}

// The server down when A's application starts: the ecosystem page shows the sync failing and A's
// saves fail. Once the server is back the status turns active with the save's next try (a cycle after
// the first failure, later while failures go on): the account is looked at again then, not left as it
// was found at the start.
using SyncDesktopServerEndToEndTest = SyncDesktopEndToEndTest;
TEST_P(SyncDesktopServerEndToEndTest, AfterADatabaseDownAtStartTheStatusTurnsActiveOnceItIsBack) {
    ASSERT_TRUE(waitFor([&] { return database.percentage(idA) && database.percentage(idB); }, 60000))
        << a.log() << b.log();
    const QString failing = QStringLiteral("Status saves fail: ");
    a.stopApp();
    ASSERT_TRUE(database.cluster().stopServer());
    const qsizetype failures = a.logCount(failing);
    ASSERT_NO_FATAL_FAILURE(a.startApp());
    unsigned long window = 0;
    ASSERT_NO_FATAL_FAILURE(desktop.openEcosystemPage(a, &window));
    ASSERT_TRUE(waitFor([&] { return a.logCount(failing) > failures; }, 60000)) << a.log();
    ASSERT_TRUE(waitFor([&] { return desktop.syncStatusShown() == FleetDesktop::SyncShown::failing; }, 30000))
        << a.log();
    desktop.save(QStringLiteral("sync-failing"));

    ASSERT_TRUE(database.cluster().startServer()) << database.cluster().error().toStdString();
    QElapsedTimer up;
    up.start();
    EXPECT_TRUE(waitFor([&] { return desktop.syncStatusShown() == FleetDesktop::SyncShown::active; }, 120000))
        << a.log();
    RecordProperty("msToActiveAfterTheServerIsBack", int(up.elapsed()));
    desktop.save(QStringLiteral("sync-active"));
    EXPECT_TRUE(a.logContains(QStringLiteral("Status saves work again: SYNC: OK Mac A @"))) << a.log();
    EXPECT_TRUE(a.running() && b.running()) << a.log() << b.log();
}

std::string backendName(const testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Postgres ? "Postgres" : "Sqlite";
}

INSTANTIATE_TEST_SUITE_P(Backends, SyncEndToEndTest, testing::Values(Backend::Postgres, Backend::Sqlite), backendName);
INSTANTIATE_TEST_SUITE_P(Backends, SyncDesktopEndToEndTest, testing::Values(Backend::Sqlite), backendName);
INSTANTIATE_TEST_SUITE_P(Backends, SyncServerEndToEndTest, testing::Values(Backend::Postgres), backendName);
INSTANTIATE_TEST_SUITE_P(Backends, SyncDesktopServerEndToEndTest, testing::Values(Backend::Postgres), backendName);

} // namespace
