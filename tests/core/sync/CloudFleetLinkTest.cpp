#include "core/sync/CloudFleetLink.h"
#include "core/model/BatteryModel.h"
#include "core/model/FleetState.h"
#include "core/sync/DeviceStatusRecord.h"
#include "core/sync/RemoteCommandGate.h"
#include "platform/calendar/MemoryEventStore.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/keychain/FileKeychain.h"
#include "platform/prefs/MemoryPreferences.h"
#include "tests/core/model/ModelFakes.h"
#include "tests/core/services/LogCapture.h"
#include "tests/core/sync/ObservedStore.h"
#include "tests/platform/cloud/StoreBackends.h"

#include <QJsonDocument>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

using namespace modeltest;
using storetest::Backend;
using storetest::Database;

namespace {

const QVariantMap kLinkEntitlements{{QStringLiteral("com.apple.developer.icloud-container-identifiers"),
                                     QStringList{QStringLiteral("iCloud.app.brenmoralix")}}};

// One Mac: its model, its cloud manager on the shared database, the link between them, and the gate
// of the commands it reads from its own record; what it would hand its nearby peers is kept. The
// manager is made before the model, or later (`attachManager()`), as the application makes it after
// its first frame.
struct LinkedMac {
    enum class Manager { beforeTheModel, later };

    LinkedMac(platform::ManualScheduler& clock, const Database& db, const QString& folder,
              std::shared_ptr<platform::MemoryPreferences> kept = std::make_shared<platform::MemoryPreferences>(),
              Manager made = Manager::beforeTheModel)
        : clock(clock), db(db), preferences(std::move(kept)), keychain(folder + QStringLiteral("/keychain.json")),
          link(std::make_shared<CloudFleetLink>(clock)),
          gate({&clock, preferences, [this] { return manager ? manager->currentDeviceID() : QString(); }, link.get()}) {
        if (made == Manager::beforeTheModel)
            attachManager();
        auto ownedReader = std::make_unique<FakeBatteryReader>();
        reader = ownedReader.get();
        auto ownedClient = std::make_unique<FakeDaemonClient>();
        client = ownedClient.get();
        model = std::make_unique<BatteryModel>(
            std::move(ownedClient), std::move(ownedReader),
            BatteryModelCollaborators{&clock, preferences, std::make_shared<RecordingReminders>(), notices, link,
                                      std::make_shared<platform::calendar::MemoryEventStore>()});
    }

    void attachManager() {
        CloudKitManager::Collaborators c;
        c.scheduler = &clock;
        c.defaults = preferences;
        c.keychain = &keychain;
        c.entitlements = [] { return std::optional<QVariantMap>(kLinkEntitlements); };
        c.openStore = synctest::ObservedStore::opener(db.settings(Database::alice()), storeCalls);
        c.hostName = [] { return std::nullopt; };
        c.links.fleet = link.get();
        c.links.commands = &gate;
        manager = std::make_unique<CloudKitManager>(std::move(c));
        link->attachNearby({[this](const QByteArray& text) {
                                broadcasts.push_back(QJsonDocument::fromJson(text).object());
                                // Written as Qt's writer writes the object it holds.
                                EXPECT_EQ(text, QJsonDocument(broadcasts.back()).toJson(QJsonDocument::Compact));
                            },
                            &gate,
                            {},
                            [this] { return gate.lastApplied(); },
                            [this] { return peerConnected; }});
        link->attach(*manager);
    }

    platform::ManualScheduler& clock;
    const Database& db;
    std::shared_ptr<platform::MemoryPreferences> preferences;
    std::shared_ptr<synctest::StoreScript> storeCalls = std::make_shared<synctest::StoreScript>();
    platform::keychain::FileKeychain keychain;
    std::shared_ptr<CloudFleetLink> link;
    devicesync::RemoteCommandGate gate;
    std::unique_ptr<CloudKitManager> manager;
    std::vector<QJsonObject> broadcasts;
    bool peerConnected = false;
    std::shared_ptr<RecordingNotices> notices = std::make_shared<RecordingNotices>();
    FakeBatteryReader* reader = nullptr;
    FakeDaemonClient* client = nullptr;
    std::unique_ptr<BatteryModel> model;

    // Where this Mac's status record is kept.
    platform::cloud::RecordID recordID() const {
        return {devicesync::status::kZoneName, devicesync::status::recordName(manager->currentDeviceID())};
    }

    // The service's first state: until it comes the model holds its settings pushes back.
    void hearFromService() {
        ASSERT_FALSE(client->stateReplies.empty());
        client->stateReplies[0](agreeingState());
    }
};

// The clock every Mac of a test runs on, the one database they share, a folder for each Mac's
// keychain, and the test's own look at the store.
class CloudFleetLinkTest : public testing::Test {
protected:
    // `mac`'s status record as the store holds it once the clock has run what is due; nothing before
    // its first save.
    std::optional<platform::cloud::Record> savedRecordOf(const LinkedMac& mac) {
        clock.runUntilIdle();
        auto fetched = store().fetch(mac.recordID());
        if (!fetched.ok())
            return std::nullopt;
        return fetched.value();
    }

    platform::cloud::RecordStore& store() {
        if (!store_)
            store_ = db.open(Database::alice()).value();
        return *store_;
    }

    platform::ManualScheduler clock;
    Database db{Backend::Sqlite};
    QTemporaryDir dir;

private:
    std::unique_ptr<platform::cloud::RecordStore> store_;
};

TEST_F(CloudFleetLinkTest, EachMacSeesTheOtherOnTheSyncCycle) {
    LinkedMac a(clock, db, dir.filePath(QStringLiteral("a")));
    LinkedMac b(clock, db, dir.filePath(QStringLiteral("b")));
    a.reader->deliver(64, true);
    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds * 2));
    clock.runUntilIdle();

    const auto& fleet = b.model->fleet()->fleetStates();
    ASSERT_EQ(fleet.size(), 1u); // A only: neither B itself nor the registry's entry
    EXPECT_EQ(fleet[0].deviceID, a.manager->currentDeviceID());
    EXPECT_EQ(fleet[0].percentage, 64);
    EXPECT_EQ(fleet[0].deviceName, QStringLiteral("Mac"));
    // The fake reader gives no health: it stays absent in the record.
    EXPECT_FALSE(fleet[0].health);
}

// The battery's health, temperature and cycle count go into the record as they read at each save,
// not as they read when the application started.
TEST_F(CloudFleetLinkTest, HealthTemperatureAndCycleCountAreReadForEverySave) {
    namespace keys = devicesync::status::keys;
    LinkedMac a(clock, db, dir.filePath(QStringLiteral("a")));
    a.notices->health = {95.0, 30.5, 142};
    a.reader->deliver(64, true);
    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds * 2));
    auto record = savedRecordOf(a);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->integerValue(keys::cycleCount), 142);

    a.notices->health = {94.0, 31.0, 999};
    a.reader->deliver(65, true);
    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds));
    record = savedRecordOf(a);
    EXPECT_EQ(record->doubleValue(keys::percentage), 65);
    EXPECT_EQ(record->integerValue(keys::cycleCount), 999);
    EXPECT_EQ(record->doubleValue(keys::health), 94.0);
    EXPECT_EQ(record->doubleValue(keys::temperature), 31.0);
}

// A Mac that is off stays in the grid of a Mac that restarts: the restarted one starts from the
// whole zone, not from the change token of its last run, whose cache is gone.
TEST_F(CloudFleetLinkTest, AMacThatIsOffStaysInTheGridAfterARestart) {
    auto kept = std::make_shared<platform::MemoryPreferences>();
    auto a = std::make_unique<LinkedMac>(clock, db, dir.filePath(QStringLiteral("a")), kept);
    QString idB;
    {
        LinkedMac b(clock, db, dir.filePath(QStringLiteral("b")));
        idB = b.manager->currentDeviceID();
        b.reader->deliver(64, true);
        clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds * 2));
        clock.runUntilIdle();
    }
    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds));
    clock.runUntilIdle();
    ASSERT_EQ(a->model->fleet()->fleetStates().size(), 1u);

    a.reset();
    a = std::make_unique<LinkedMac>(clock, db, dir.filePath(QStringLiteral("a")), kept);
    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds * 2));
    clock.runUntilIdle();
    const auto& fleet = a->model->fleet()->fleetStates();
    ASSERT_EQ(fleet.size(), 1u) << "B is off and missing after A's restart";
    EXPECT_EQ(fleet[0].deviceID, idB);
}

// The application makes the cloud manager after its first frame, when the model has started the link
// already: the start's profile mirror and the initial status, asked for before, are in this Mac's
// record once the manager is attached, and the cycle runs from then on.
TEST_F(CloudFleetLinkTest, AManagerMadeAfterTheModelStartedGetsWhatTheStartAskedFor) {
    namespace keys = devicesync::status::keys;
    LinkedMac a(clock, db, dir.filePath(QStringLiteral("a")), std::make_shared<platform::MemoryPreferences>(),
                LinkedMac::Manager::later);
    a.hearFromService();
    a.reader->deliver(64, true);
    clock.advance(BatteryModel::kFirstStatusPublication + platform::seconds(1));
    clock.runUntilIdle();

    a.attachManager();
    const auto record = savedRecordOf(a);
    ASSERT_TRUE(record) << "nothing saved once the manager came";
    EXPECT_EQ(record->doubleValue(keys::percentage), 64);
    EXPECT_EQ(record->doubleValue(keys::requestedChargeLimit), a.model->settings()->customChargeLimit());
    EXPECT_EQ(record->stringValue(keys::senderDeviceID), a.manager->currentDeviceID());

    a.reader->deliver(65, true);
    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds));
    EXPECT_EQ(savedRecordOf(a).value().doubleValue(keys::percentage), 65);
}

// A Mac whose status does not change saves it again only once a minute; a change goes out at the
// next cycle.
TEST_F(CloudFleetLinkTest, AnUnchangedStatusIsSavedOnceAMinuteAndAChangeAtTheNextCycle) {
    LinkedMac a(clock, db, dir.filePath(QStringLiteral("a")));
    const auto saved = [&] {
        const auto record = savedRecordOf(a);
        return record ? std::make_pair(record->changeTag(), record->doubleValue(devicesync::status::keys::percentage))
                      : std::make_pair(QString(), std::optional<double>());
    };
    a.reader->deliver(64, true);
    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds * 2));
    const auto first = saved();
    ASSERT_EQ(first.second, 64);

    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds * 6));
    EXPECT_EQ(saved(), first);

    a.reader->deliver(65, true);
    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds));
    const auto changed = saved();
    EXPECT_NE(changed.first, first.first);
    EXPECT_EQ(changed.second, 65);

    clock.advance(platform::seconds(CloudFleetLink::kQuietSeconds + CloudFleetLink::kCycleSeconds));
    const auto heartbeat = saved();
    EXPECT_NE(heartbeat.first, changed.first);
    EXPECT_EQ(heartbeat.second, 65);
}

// After a restart the status record says when the last command was carried out from its first save,
// as it did before the restart, not only once another command comes.
TEST_F(CloudFleetLinkTest, TheLastCommandsTimeIsInTheStatusRecordFromTheFirstSaveAfterARestart) {
    auto kept = std::make_shared<platform::MemoryPreferences>();
    const double appliedAt = contract::dates::secondsSince1970(clock.wallNow()) - 120;
    kept->setDouble(devicesync::RemoteCommandGate::kLastAppliedKey, appliedAt);
    LinkedMac a(clock, db, dir.filePath(QStringLiteral("a")), kept);
    a.reader->deliver(64, true);
    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds * 2));

    const auto record = savedRecordOf(a);
    ASSERT_TRUE(record);
    const auto applied = record->dateValue(devicesync::status::keys::appliedCommandTimestamp);
    ASSERT_TRUE(applied);
    EXPECT_NEAR(contract::dates::secondsSince1970(*applied), appliedAt, 0.001);
}

// A sets B's limit: B carries it out once, from its own record; A's own limit, record and live values
// stay A's, and B's charge shows only in A's view of the Mac it follows. A command a Mac wrote into
// its own record is not read back as a request.
TEST_F(CloudFleetLinkTest, AnotherMacsLimitIsCarriedOutOnceThereAndNowhereElse) {
    LinkedMac a(clock, db, dir.filePath(QStringLiteral("a")));
    LinkedMac b(clock, db, dir.filePath(QStringLiteral("b")));
    a.reader->deliver(64, true);
    b.reader->deliver(33, false);
    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds * 2));
    clock.runUntilIdle();
    const QString idB = b.manager->currentDeviceID();
    ASSERT_EQ(a.model->fleet()->selectedDeviceID(), idB) << "A follows the one other Mac";

    a.model->setRemoteChargeLimit(idB, 70);
    clock.advance(platform::seconds(CloudFleetLink::kQuietSeconds + CloudFleetLink::kCycleSeconds));
    clock.runUntilIdle();
    EXPECT_FALSE(a.model->fleet()->lastCommandDeliveryError());
    EXPECT_DOUBLE_EQ(b.model->settings()->customChargeLimit(), 70);
    EXPECT_DOUBLE_EQ(a.model->settings()->customChargeLimit(), 80);
    EXPECT_DOUBLE_EQ(a.model->live()->percentage(), 64) << "A's live values are A's";
    ASSERT_TRUE(a.model->fleet()->followedState());
    EXPECT_DOUBLE_EQ(a.model->fleet()->followedState()->percentage, 33);

    // B's user moves the limit; the command still in B's record is not carried out again.
    b.model->settings()->setCustomChargeLimit(75);
    clock.advance(platform::seconds(CloudFleetLink::kQuietSeconds * 2));
    clock.runUntilIdle();
    EXPECT_DOUBLE_EQ(b.model->settings()->customChargeLimit(), 75);

    // A command without a target goes into A's own record, signed by A: A does not obey it.
    a.manager->remoteControl().syncRemoteControl(RemoteCommand{.limit = 60});
    clock.advance(platform::seconds(CloudFleetLink::kQuietSeconds + CloudFleetLink::kCycleSeconds));
    clock.runUntilIdle();
    EXPECT_DOUBLE_EQ(a.model->settings()->customChargeLimit(), 80);
}

// After a settings push this Mac's profile is in its own record as remote-control keys, signed by
// this Mac, beside its status; this Mac does not obey it read back, another Mac's settings stay its
// own, and in demo mode nothing is mirrored.
TEST_F(CloudFleetLinkTest, ThisMacsProfileIsMirroredIntoItsOwnRecordAfterEachSettingsPush) {
    namespace keys = devicesync::status::keys;
    LinkedMac a(clock, db, dir.filePath(QStringLiteral("a")));
    LinkedMac b(clock, db, dir.filePath(QStringLiteral("b")));
    a.hearFromService();
    b.hearFromService();
    a.reader->deliver(64, true);
    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds * 2));
    const QString idA = a.manager->currentDeviceID();

    a.model->settings()->setCustomChargeLimit(75);
    a.model->settings()->setLowBatteryLimit(15);
    a.model->settings()->setCustomHysteresis(4);
    a.model->settings()->setNotifyOnHeat(false);
    clock.advance(BatteryModel::kSettingsDebounce + platform::milliseconds(1));
    const auto mirrored = savedRecordOf(a).value();
    EXPECT_EQ(mirrored.doubleValue(keys::requestedChargeLimit), 75);
    EXPECT_EQ(mirrored.boolValue(keys::remoteAppleMode), a.model->settings()->isAppleRecommendedModeEnabled());
    EXPECT_EQ(mirrored.doubleValue(keys::remoteLowBatteryLimit), 15);
    EXPECT_EQ(mirrored.doubleValue(keys::remoteHysteresis), 4);
    EXPECT_EQ(mirrored.boolValue(keys::remoteNotifyOnHeat), false);
    EXPECT_EQ(mirrored.boolValue(keys::remoteStopOnSleep), a.model->settings()->stopChargingOnSleep());
    EXPECT_EQ(mirrored.boolValue(keys::remoteSmartContext), a.model->settings()->isSmartContextEnabled());
    EXPECT_EQ(mirrored.dateValue(keys::profileEditedAt), a.model->settings()->profileEditedAt());
    EXPECT_EQ(mirrored.stringValue(keys::senderDeviceID), idA);
    const auto pushedAt = mirrored.dateValue(keys::commandTimestamp);
    ASSERT_TRUE(pushedAt);
    EXPECT_EQ(*pushedAt, clock.wallNow() - platform::milliseconds(1)) << "the moment of the push";
    EXPECT_EQ(mirrored.doubleValue(keys::percentage), 64) << "the status keys stay beside the mirror";

    // Read back, the mirror is A's own: A does not take it as a command, and B, which follows A,
    // keeps its own settings.
    clock.advance(platform::seconds(CloudFleetLink::kQuietSeconds + CloudFleetLink::kCycleSeconds));
    clock.runUntilIdle();
    EXPECT_EQ(a.gate.lastApplied(), std::nullopt);
    EXPECT_DOUBLE_EQ(b.model->settings()->customChargeLimit(), 80);
    EXPECT_DOUBLE_EQ(b.model->settings()->lowBatteryLimit(), 20);
    EXPECT_DOUBLE_EQ(b.model->settings()->customHysteresis(), 2);

    // In demo mode the profile stays where it was.
    const auto before = savedRecordOf(a).value();
    a.manager->remoteControl().setDemoMode(true);
    a.model->settings()->setLowBatteryLimit(18);
    clock.advance(BatteryModel::kSettingsDebounce + platform::milliseconds(1));
    const auto after = savedRecordOf(a).value();
    EXPECT_EQ(after.doubleValue(keys::remoteLowBatteryLimit), 15);
    EXPECT_EQ(after.dateValue(keys::commandTimestamp), before.dateValue(keys::commandTimestamp));
}

// A command another Mac wrote into this Mac's record while it was not running is carried out after
// it starts, although the start's settings push mirrors the profile into the same keys.
TEST_F(CloudFleetLinkTest, ACommandWrittenWhileThisMacWasOffOutlivesTheMirrorOfItsStart) {
    const QString folderA = dir.filePath(QStringLiteral("a"));
    auto keptA = std::make_shared<platform::MemoryPreferences>();
    auto a = std::make_optional<LinkedMac>(clock, db, folderA, keptA);
    LinkedMac b(clock, db, dir.filePath(QStringLiteral("b")));
    a->hearFromService();
    b.hearFromService();
    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds * 2));
    clock.runUntilIdle();
    const QString idA = a->manager->currentDeviceID();
    a.reset();

    b.model->setRemoteChargeLimit(idA, 70);
    clock.runUntilIdle();
    ASSERT_FALSE(b.model->fleet()->lastCommandDeliveryError());

    a.emplace(clock, db, folderA, keptA);
    ASSERT_EQ(a->manager->currentDeviceID(), idA);
    a->hearFromService();
    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds * 2));
    clock.runUntilIdle();
    EXPECT_DOUBLE_EQ(a->model->settings()->customChargeLimit(), 70);
    EXPECT_TRUE(a->gate.lastApplied());
}

// The fleet's copy of this Mac's record with a new command time makes one full read of the record
// for the command, unless the copy names this Mac as the sender: its own profile's mirror coming
// back, which it would not obey.
TEST_F(CloudFleetLinkTest, ThisMacsRecordIsReadForACommandUnlessThisMacSentIt) {
    namespace status = devicesync::status;
    const struct Case {
        const char* sender; // "" for this Mac
        bool read;
    } cases[] = {{"", false}, {"6f1c2d3e-0000-4a4a-8b8b-0123456789ab", true}, {nullptr, true}};
    int folder = 0;
    for (const Case& c : cases) {
        LinkedMac a(clock, db, dir.filePath(QString::number(folder++)));
        clock.runUntilIdle();
        platform::cloud::Record record(status::kRecordType, a.recordID());
        record.setValue(status::keys::requestedChargeLimit, 70.0);
        record.setValue(status::keys::remoteAppleMode, false);
        record.setValue(status::keys::commandTimestamp, clock.wallNow());
        if (c.sender)
            record.setValue(status::keys::senderDeviceID,
                            *c.sender ? QString::fromLatin1(c.sender) : a.manager->currentDeviceID());
        ASSERT_TRUE(store().save(record).ok());
        // As a fleet fetch hands it over; the push may bring it as well, which reads no more.
        a.link->report(status::stateFromRecord(savedRecordOf(a).value()), devicesync::Source::Cloud);
        clock.runUntilIdle();
        const QString sender = QString::fromLatin1(c.sender ? c.sender : "(none)");
        EXPECT_EQ(a.storeCalls->fetchesOf(a.recordID().name), c.read ? 1 : 0) << sender.toStdString();
        EXPECT_EQ(a.gate.lastApplied().has_value(), c.read) << sender.toStdString();
    }
}

// A push brings one fetch of the zone's changes; the followed Mac is read in full (its low-battery
// limit is only in the full read, not in the fleet's copy) when it is first followed and whenever
// its record changes.
TEST_F(CloudFleetLinkTest, TheFollowedMacIsReadInFullWhenFollowedAndWhenItsRecordChanges) {
    LinkedMac a(clock, db, dir.filePath(QStringLiteral("a")));
    LinkedMac b(clock, db, dir.filePath(QStringLiteral("b")));
    a.reader->deliver(64, true);
    b.reader->deliver(33, false);
    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds * 2));
    clock.runUntilIdle();
    ASSERT_EQ(a.model->fleet()->selectedDeviceID(), b.manager->currentDeviceID());
    // The store's pushes come from its own thread, each at its own moment: a fetch a late push
    // started may still be waiting for the full read it asked for, so the test waits for that read.
    const auto followedLowBatteryLimitBecomes = [&](double expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            // Time goes on while the test waits: a push that came with others is fetched a moment
            // after them.
            clock.advance(platform::milliseconds(100));
            const auto& followed = a.model->fleet()->followedState();
            if (followed && followed->remoteLowBatteryLimit == expected)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    EXPECT_TRUE(followedLowBatteryLimitBecomes(20));

    b.model->settings()->setLowBatteryLimit(15);
    clock.advance(platform::seconds(CloudFleetLink::kQuietSeconds + CloudFleetLink::kCycleSeconds));
    EXPECT_TRUE(followedLowBatteryLimitBecomes(15));
}

// A push fetches the zone's changes at once, and one that names a change the fleet holds already
// fetches nothing. Only a burst waits: once three fetches began within a second, the pushes that
// follow make one fetch at its end, which brings every change they announced.
TEST_F(CloudFleetLinkTest, APushFetchesAtOnceAndOnlyABurstWaitsForTheRestOfASecond) {
    namespace status = devicesync::status;
    LinkedMac a(clock, db, dir.filePath(QStringLiteral("a")));
    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds * 2));
    clock.runUntilIdle();
    // The pushes are the test's own: the store's listener, on its own thread, pushes nothing once the
    // subscription is gone.
    ASSERT_TRUE(store().deleteSubscription(devicesync::CloudFleetFetch::kSubscriptionID).ok());
    clock.runUntilIdle();
    // Another Mac's save; its change number, which its push names.
    const auto saveOtherMac = [&](int n, double percentage) -> qint64 {
        const QString id = QStringLiteral("0A1B2C3D-0000-4000-8000-00000000000%1").arg(n);
        platform::cloud::Record record(status::kRecordType, {status::kZoneName, status::recordName(id)});
        record.setValue(status::keys::percentage, percentage);
        record.setValue(status::keys::platform, QStringLiteral("macOS"));
        record.setValue(status::keys::deviceName, QStringLiteral("Mac %1").arg(n));
        record.setValue(status::keys::lastUpdate, clock.wallNow());
        auto saved = store().save(record);
        EXPECT_TRUE(saved.ok());
        return saved.ok() ? saved.value().changeTag().toLongLong() : 0;
    };
    const auto shown = [&] {
        QStringList macs;
        for (const SharedBatteryState& state : a.model->fleet()->fleetStates())
            macs.append(QStringLiteral("%1 %2").arg(state.deviceName.value_or(QString())).arg(state.percentage));
        macs.sort();
        return macs;
    };
    const FleetState& fleet = *a.model->fleet();
    const auto push = [&](qint64 change) { emit a.manager->fleet().cloudKitPushReceived(change); };

    // A lone push, a while after the last fetch: fetched at once.
    clock.advance(platform::seconds(CloudFleetLink::kPushSettleSeconds));
    const int before = a.storeCalls->changeFetches;
    const qint64 first = saveOtherMac(1, 50);
    ASSERT_GT(first, 0);
    push(first);
    EXPECT_TRUE(fleet.isRefreshing()) << "a lone push fetches at once";
    clock.runUntilIdle();
    EXPECT_FALSE(fleet.isRefreshing());
    EXPECT_EQ(a.storeCalls->changeFetches, before + 1);
    EXPECT_EQ(shown(), QStringList{QStringLiteral("Mac 1 50")});
    EXPECT_GE(a.manager->fleet().fleetChangeNumber(), first);

    // The same change named again (a push that came late, or a forged one): nothing is read.
    push(first);
    EXPECT_FALSE(fleet.isRefreshing());
    clock.runUntilIdle();
    EXPECT_EQ(a.storeCalls->changeFetches, before + 1);

    // Macs save in turn, 100 ms apart: each push fetches at once until three fetches began within a
    // second.
    for (int n = 2; n <= 3; ++n) {
        clock.advance(platform::milliseconds(100));
        push(saveOtherMac(n, 60 + n));
        EXPECT_TRUE(fleet.isRefreshing()) << "push " << n << " fetches at once";
        clock.runUntilIdle();
    }
    EXPECT_EQ(a.storeCalls->changeFetches, before + 3);
    // The burst: the next pushes wait for the end of the second the first of those three began.
    for (int n = 4; n <= 5; ++n) {
        clock.advance(platform::milliseconds(100));
        push(saveOtherMac(n, 60 + n));
        EXPECT_FALSE(fleet.isRefreshing()) << "push " << n << " waits for the rest of the second";
    }
    clock.advance(platform::seconds(CloudFleetLink::kPushSettleSeconds) - platform::milliseconds(401));
    EXPECT_EQ(a.storeCalls->changeFetches, before + 3);
    clock.advance(platform::milliseconds(1));
    clock.runUntilIdle();
    EXPECT_EQ(a.storeCalls->changeFetches, before + 4);
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("Mac 1 50"), QStringLiteral("Mac 2 62"), QStringLiteral("Mac 3 63"),
                                    QStringLiteral("Mac 4 64"), QStringLiteral("Mac 5 65")}));
    EXPECT_FALSE(fleet.isRefreshing());
}

// A flood of pushes that name changes the zone does not hold (anyone who may notify the account's
// channel can send them) costs a few fetches, each later than the last, and a line a minute in the
// log; a push that brings a real change is fetched within the longest wait, and the next at once.
TEST_F(CloudFleetLinkTest, AFloodOfEmptyPushesCostsAFewFetchesAndALineAMinute) {
    LinkedMac a(clock, db, dir.filePath(QStringLiteral("a")));
    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds * 2));
    clock.runUntilIdle();
    ASSERT_TRUE(store().deleteSubscription(devicesync::CloudFleetFetch::kSubscriptionID).ok());
    clock.runUntilIdle();
    const auto push = [&](qint64 change) {
        a.manager->fleet().handleRemoteNotification(platform::cloud::Push{change, {}});
    };
    const auto received = [](const LogCapture& log) {
        QStringList lines;
        for (const QString& line : log.captured()) {
            if (line.contains(QLatin1String("push received")))
                lines.append(line);
        }
        return lines;
    };

    // Five quiet minutes, for the fetches of the cycle's own polls; then five minutes of ten pushes a
    // second, every one naming a change far past the zone's.
    const auto fetchesOver = [&](const std::function<void()>& tick) {
        const int before = a.storeCalls->changeFetches;
        for (int n = 0; n < 3000; ++n) {
            tick();
            clock.advance(platform::milliseconds(100));
        }
        clock.runUntilIdle();
        return a.storeCalls->changeFetches - before;
    };
    const int polled = fetchesOver([] {});
    LogCapture log;
    const int flooded = fetchesOver([&] {
        a.manager->fleet().handleRemoteNotification(platform::cloud::Push{1'000'000'000, {}});
    });
    EXPECT_LE(flooded - polled, 15) << "fetches for 3,000 empty pushes, beside " << polled << " of the polls";
    const QStringList lines = received(log);
    EXPECT_LE(lines.size(), 12) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& line) {
        return line.contains(QLatin1String("more times in the last minute"));
    })) << lines.join(QLatin1Char('\n')).toStdString();

    // Once the flood is over, a real change is fetched within the longest wait; the next one at once.
    clock.advance(platform::seconds(FleetFetchPacer::kLongestSettleSeconds));
    clock.runUntilIdle();
    const auto saveOtherMac = [&](double percentage) -> qint64 {
        namespace status = devicesync::status;
        const QString id = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000001");
        platform::cloud::Record record(status::kRecordType, {status::kZoneName, status::recordName(id)});
        const auto stored = store().fetch(record.id());
        if (stored.ok())
            record = stored.value();
        record.setValue(status::keys::percentage, percentage);
        record.setValue(status::keys::platform, QStringLiteral("macOS"));
        record.setValue(status::keys::deviceName, QStringLiteral("Mac 1"));
        record.setValue(status::keys::lastUpdate, clock.wallNow());
        auto saved = store().save(record);
        EXPECT_TRUE(saved.ok());
        return saved.ok() ? saved.value().changeTag().toLongLong() : 0;
    };
    const qint64 real = saveOtherMac(42);
    push(real);
    clock.advance(platform::seconds(FleetFetchPacer::kLongestSettleSeconds));
    clock.runUntilIdle();
    EXPECT_GE(a.manager->fleet().fleetChangeNumber(), real);
    const int afterReal = a.storeCalls->changeFetches;
    clock.advance(platform::seconds(CloudFleetLink::kPushSettleSeconds));
    push(saveOtherMac(43));
    EXPECT_TRUE(a.model->fleet()->isRefreshing()) << "a push after a real change fetches at once";
    clock.runUntilIdle();
    EXPECT_EQ(a.storeCalls->changeFetches, afterReal + 1);
}

// The state a Mac hands its nearby peers: the thirteen keys, on each cycle and once, 0.3 s after the
// last of a burst of readings.
TEST_F(CloudFleetLinkTest, TheLocalStateGoesOutOnEachCycleAndOnceAfterABurstOfReadings) {
    LinkedMac a(clock, db, dir.filePath(QStringLiteral("a")));
    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds));
    clock.runUntilIdle();
    a.broadcasts.clear();

    a.reader->deliver(61, true);
    clock.advance(platform::milliseconds(100));
    a.reader->deliver(62, true);
    clock.advance(platform::milliseconds(299));
    EXPECT_TRUE(a.broadcasts.empty());
    clock.advance(platform::milliseconds(1));
    ASSERT_EQ(a.broadcasts.size(), 1u);
    const QJsonObject& payload = a.broadcasts[0];
    QStringList keys = payload.keys();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"appleMode", "appliedChargeLimit", "chargeLimit", "deviceID", "deviceName",
                                 "isCharging", "lastUpdate", "lowBatteryLimit", "percentage", "platform",
                                 "profileEditedAt", "storageMode", "thermalState"}));
    EXPECT_EQ(payload.value("deviceID").toString(), a.manager->currentDeviceID());
    EXPECT_EQ(payload.value("percentage").toDouble(), 62);
    EXPECT_EQ(payload.value("isCharging").toBool(), true);
    EXPECT_EQ(payload.value("chargeLimit").toDouble(), 80);
    EXPECT_EQ(payload.value("appliedChargeLimit").toDouble(), 80);
    EXPECT_EQ(payload.value("deviceName").toString(), "Mac");
    EXPECT_EQ(payload.value("platform").toString(), "macOS");
    EXPECT_EQ(payload.value("lastUpdate").toDouble(), contract::dates::secondsSince1970(clock.wallNow()));

    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds));
    EXPECT_EQ(a.broadcasts.size(), 2u);
}

// The local state's text is written straight from its values, byte for byte as Qt's writer writes
// the object of its thirteen keys: texts with escapes, controls and characters outside ASCII, numbers
// whole, fractional, large, negative and zero, and a host without a name (shown as "Mac").
TEST(CloudFleetLinkLocalState, ItsTextIsQtsCompactTextOfItsObject) {
    const auto qtText = [](const SyncedStatus& status, const QString& deviceID, const std::optional<QString>& hostName,
                           platform::WallTime now) {
        const QJsonObject object{
            {"deviceID", deviceID},
            {"percentage", status.percentage},
            {"isCharging", status.isChargingShown},
            {"thermalState", status.thermalState},
            {"chargeLimit", status.chargeLimit},
            {"appliedChargeLimit", status.chargeLimit},
            {"lowBatteryLimit", status.lowBatteryLimit},
            {"appleMode", status.appleRecommendedMode},
            {"storageMode", status.storageMode},
            {"profileEditedAt", contract::dates::secondsSince1970(status.profileEditedAt)},
            {"deviceName", hostName && !hostName->isEmpty() ? *hostName : QStringLiteral("Mac")},
            {"platform", "macOS"},
            {"lastUpdate", contract::dates::secondsSince1970(now)},
        };
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    };
    struct Case {
        const char* name;
        double percentage;
        double chargeLimit;
        double lowBatteryLimit;
        double profileEditedAt;
        double now;
        QString thermalState;
        QString deviceID;
        std::optional<QString> hostName;
        bool flags;
    };
    const QChar high(0xd83d);
    const Case cases[] = {
        {"plain", 71.4, 80, 20, 1766000000.125, 1766023456.1234567, "Nominal", "6F1C2D3E-0000-4A4A-8B8B-0123456789AB",
         QString::fromUtf8("Ada’s MacBook Pro"), true},
        {"zeros", 0, 0, 0, 0, 0, "", "", std::nullopt, false},
        {"empty host name", 100, 100, 5, -1.5, 1, "Serious", "A", QString(), true},
        {"negative and fractions", -0.5, 79.99999999999999, 0.1, -978307200.25, 0.30000000000000004, "Critical", "B",
         "x", false},
        {"large", 1e21, 9007199254740992.0, 9007199254740994.0, 1e16, 4102444800.000001, "Fair", "C", "y", true},
        {"escapes and controls", 62.5, 80, 20, 1766000000, 1766000000.5, QString("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f"),
         QString("id\u00e9") + high, QString::fromUtf8("Mac \xf0\x9f\x94\x8b \xe2\x80\x99") + high, false},
    };
    for (const Case& c : cases) {
        SyncedStatus status;
        status.percentage = c.percentage;
        status.isCharging = !c.flags;
        status.isChargingShown = c.flags;
        status.thermalState = c.thermalState;
        status.chargeLimit = c.chargeLimit;
        status.lowBatteryLimit = c.lowBatteryLimit;
        status.appleRecommendedMode = c.flags;
        status.storageMode = !c.flags;
        status.profileEditedAt = *contract::dates::fromSecondsSince1970(c.profileEditedAt);
        const platform::WallTime now = *contract::dates::fromSecondsSince1970(c.now);
        EXPECT_EQ(CloudFleetLink::localState(status, c.deviceID, c.hostName, now).text(),
                  qtText(status, c.deviceID, c.hostName, now))
            << c.name;
    }
}

// A reading goes out to the peers when it changes what they show (the whole percent, the charging
// state), not for every fraction of a percent a charging battery gains; a burst that ends where it
// began sends nothing. The cycle still sends the state, fresh, whether or not it changed.
TEST_F(CloudFleetLinkTest, AReadingGoesToThePeersOnlyWhenItChangesWhatTheyShow) {
    LinkedMac a(clock, db, dir.filePath(QStringLiteral("a")));
    a.reader->deliver(62.2, true);
    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds));
    clock.runUntilIdle();
    a.broadcasts.clear();

    struct Reading {
        double percentage;
        bool charging;
        bool goesOut;
    };
    const Reading readings[] = {
        {62.4, true, false}, // within the same whole percent
        {62.6, true, true},  // 63 now
        {63.4, true, false}, // still 63
        {63.4, false, true}, // no longer charging
        {63.6, true, true},  // both
        {63.6, true, false}, // the same reading again
    };
    for (const Reading& reading : readings) {
        a.broadcasts.clear();
        a.reader->deliver(reading.percentage, reading.charging);
        clock.advance(platform::milliseconds(400));
        ASSERT_EQ(a.broadcasts.size(), reading.goesOut ? 1u : 0u) << reading.percentage << " " << reading.charging;
        if (reading.goesOut) {
            EXPECT_EQ(a.broadcasts[0].value("percentage").toDouble(), reading.percentage);
        }
    }

    // 64.6 would show 65, but the burst ends back at 63.6 before it goes out.
    a.broadcasts.clear();
    a.reader->deliver(64.6, true);
    clock.advance(platform::milliseconds(100));
    a.reader->deliver(63.6, true);
    clock.advance(platform::milliseconds(400));
    EXPECT_TRUE(a.broadcasts.empty());

    // The cycle's state goes out unchanged, built at that moment.
    const double before = contract::dates::secondsSince1970(clock.wallNow());
    clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds));
    ASSERT_EQ(a.broadcasts.size(), 1u);
    EXPECT_GT(a.broadcasts[0].value("lastUpdate").toDouble(), before);
}

// With nothing to send the cycle rests: a minute without a save, a poll or a broadcast between its
// once-a-minute runs, which still save the heartbeat. A nearby peer that connects gets the state
// every cycle again; a change of what the status carries (here the thermal state, which no reading
// brings) starts the cycle at once and is saved within one cycle.
TEST_F(CloudFleetLinkTest, AnIdleCycleRestsUntilThereIsSomethingToSend) {
    LinkedMac a(clock, db, dir.filePath(QStringLiteral("a")));
    const auto changeTag = [&] {
        const auto record = savedRecordOf(a);
        return record ? record->changeTag() : QString();
    };
    const auto cycles = [&](int count) {
        for (int i = 0; i < count; ++i) {
            clock.advance(platform::seconds(CloudFleetLink::kCycleSeconds));
            clock.runUntilIdle();
        }
    };
    a.reader->deliver(64, true);
    cycles(3);
    ASSERT_TRUE(a.link->isResting());
    a.broadcasts.clear();
    const QString rested = changeTag();
    int quiet = 0;
    while (a.broadcasts.empty() && quiet < 13) {
        EXPECT_EQ(changeTag(), rested);
        cycles(1);
        quiet += a.broadcasts.empty() ? 1 : 0;
    }
    EXPECT_GE(quiet, 10) << "cycles without a run";
    EXPECT_EQ(a.broadcasts.size(), 1u) << "the once-a-minute run";
    EXPECT_NE(changeTag(), rested) << "the heartbeat";
    EXPECT_TRUE(a.link->isResting()) << "a heartbeat keeps the cycle resting";

    a.peerConnected = true;
    a.link->nearbyConnectivityChanged(true);
    a.broadcasts.clear();
    cycles(2);
    EXPECT_EQ(a.broadcasts.size(), 2u);
    EXPECT_FALSE(a.link->isResting());
    a.peerConnected = false;
    cycles(1);
    EXPECT_TRUE(a.link->isResting());

    a.model->live()->setThermalState(BatteryLiveState::ThermalState::serious);
    EXPECT_FALSE(a.link->isResting());
    cycles(1);
    const auto saved = savedRecordOf(a);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->stringValue(devicesync::status::keys::thermalState), QStringLiteral("Serious"));
    cycles(1);
    EXPECT_TRUE(a.link->isResting());
}

} // namespace
