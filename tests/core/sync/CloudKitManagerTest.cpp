#include "core/sync/CloudKitManager.h"
#include "core/model/FleetState.h"
#include "core/sync/CloudBatteryService.h"
#include "core/sync/CloudDatabase.h"
#include "core/sync/DeviceStatusRecord.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/clock/QtScheduler.h"
#include "platform/keychain/FileKeychain.h"
#include "platform/prefs/MemoryPreferences.h"
#include "tests/core/contract/RemoteCommandSample.h"
#include "tests/core/services/LogCapture.h"
#include "tests/core/sync/ObservedStore.h"
#include "tests/platform/cloud/StoreBackends.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

using platform::cloud::Error;
using platform::cloud::ErrorCode;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::cloud::RecordStore;
using platform::cloud::Result;
using platform::cloud::SavePolicy;
using platform::keychain::FileKeychain;
using storetest::Backend;
using storetest::Database;
using synctest::ObservedStore;
using synctest::StoreScript;
namespace status = devicesync::status;

namespace {

const QVariantMap kEntitled{{QStringLiteral("com.apple.developer.icloud-container-identifiers"),
                             QStringList{QStringLiteral("iCloud.app.brenmoralix")}},
                            {QStringLiteral("aps-environment"), QStringLiteral("development")}};

class RecordingReports final : public devicesync::FleetReports {
public:
    void report(const SharedBatteryState& record, devicesync::Source) override { reported.push_back(record); }
    void forget(const QString& deviceID, devicesync::Source) override { forgotten.append(deviceID); }
    std::vector<SharedBatteryState> reported;
    QStringList forgotten;
};

// A keychain whose reads can be made to fail, as a locked or damaged keychain does.
class FlakyKeychain final : public platform::keychain::Keychain {
public:
    explicit FlakyKeychain(const QString& path) : inner_(path) {}
    platform::keychain::Status add(const platform::keychain::GenericPassword& item) override {
        ++writes;
        return inner_.add(item);
    }
    platform::keychain::ReadResult copyData(const QString& service, const QString& account) override {
        if (failReads)
            return {platform::keychain::Status::StoreUnreadable, {}};
        return inner_.copyData(service, account);
    }
    platform::keychain::Status remove(const QString& service, const QString& account) override {
        ++writes;
        return inner_.remove(service, account);
    }
    bool failReads = false;
    int writes = 0;

private:
    FileKeychain inner_;
};

// A nearby transport that records what it is offered, with or without a peer.
class RecordingChannel final : public devicesync::CommandChannel {
public:
    bool send(const RemoteCommand& command) override {
        offered.push_back(command);
        return hasPeer;
    }
    bool hasPeer = false;
    std::vector<RemoteCommand> offered;
};

// One simulated Mac: its own keychain and defaults, the shared database.
struct Mac {
    Mac(platform::Scheduler& scheduler, const Database& db, const QString& folder,
        std::optional<QVariantMap> entitlements = kEntitled, std::optional<QString> host = QStringLiteral("Ada’s Mac"),
        std::optional<platform::cloud::StoreSettings> settings = std::nullopt, platform::Duration startSpread = {})
        : keychain(folder + QStringLiteral("/keychain.json")) {
        const platform::cloud::StoreSettings store = settings.value_or(db.settings(Database::alice()));
        CloudKitManager::Collaborators c;
        c.scheduler = &scheduler;
        c.defaults = defaults;
        c.keychain = &keychain;
        c.entitlements = [entitlements] { return entitlements; };
        c.openStore = ObservedStore::opener(store, script);
        c.hostName = [host] { return host; };
        c.links.fleet = &fleet;
        c.commandChannels = {&channel};
        c.startSpread = startSpread;
        manager = std::make_unique<CloudKitManager>(std::move(c));
    }

    FlakyKeychain keychain;
    std::shared_ptr<platform::MemoryPreferences> defaults = std::make_shared<platform::MemoryPreferences>();
    std::shared_ptr<StoreScript> script = std::make_shared<StoreScript>();
    RecordingReports fleet;
    RecordingChannel channel;
    std::unique_ptr<CloudKitManager> manager;
};

CloudKitManager::StatusValues values(double percentage) {
    CloudKitManager::StatusValues v;
    v.percentage = percentage;
    v.isCharging = true;
    v.thermalState = QStringLiteral("Nominal");
    return v;
}

class CloudKitManagerTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override { ASSERT_TRUE(db.ready()); }

    std::unique_ptr<Mac> makeMac(std::optional<QVariantMap> entitlements = kEntitled,
                                 std::optional<QString> host = QStringLiteral("Ada’s Mac")) {
        auto mac = std::make_unique<Mac>(scheduler, db, dir.filePath(QString::number(++macs)), entitlements, host);
        settle();
        return mac;
    }
    void settle() {
        for (int i = 0; i < 1000 && scheduler.runUntilIdle() > 0; ++i) {
        }
    }
    // For what another thread delivers (the push): runs the main queue until `done` holds.
    bool settleUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            settle();
            if (done())
                return true;
            QThread::msleep(20);
        }
        return false;
    }
    std::unique_ptr<RecordStore> inspector() { return db.open(Database::alice()).value(); }
    std::optional<Record> statusRecord(const QString& deviceID) {
        auto fetched = inspector()->fetch(RecordID{status::kZoneName, status::recordName(deviceID)});
        return fetched.ok() ? std::optional(fetched.value()) : std::nullopt;
    }

    platform::ManualScheduler scheduler;
    Database db{GetParam()};
    QTemporaryDir dir;
    int macs = 0;
};

// Without the container entitlement nothing reaches a database, and each operation says so.
TEST(CloudKitManagerDisabled, EveryOperationTakesItsNoDatabasePath) {
    const std::optional<QVariantMap> cases[] = {
        std::nullopt,
        QVariantMap{},
        QVariantMap{{QStringLiteral("com.apple.developer.icloud-container-identifiers"),
                     QStringLiteral("iCloud.app.brenmoralix")}},
        QVariantMap{{QStringLiteral("com.apple.developer.icloud-container-identifiers"),
                     QStringList{QStringLiteral("iCloud.other")}}},
    };
    for (const auto& entitlements : cases) {
        platform::ManualScheduler scheduler;
        Database db(Backend::Sqlite);
        QTemporaryDir dir;
        Mac mac(scheduler, db, dir.path(), entitlements);
        scheduler.runUntilIdle();
        CloudKitManager& m = *mac.manager;
        EXPECT_EQ(m.ckDiagnostics(), QStringLiteral("DISABLED: enabled=true ent=false"));
        EXPECT_EQ(mac.defaults->stringValue(QStringLiteral("ck_diag")), m.ckDiagnostics());
        EXPECT_EQ(m.account().cloudAccountState(), CloudAccountState::disabled);
        EXPECT_EQ(m.diagnosticStatus(), QStringLiteral("enabled=true db=false"));

        m.statusSave().syncState(values(50));
        EXPECT_EQ(m.ckDiagnostics(), QStringLiteral("SYNC: SKIP no database"));
        EXPECT_FALSE(m.statusSave().isSyncing());

        std::optional<std::vector<SharedBatteryState>> fleet;
        m.fleet().fetchAllDeviceStates([&](std::vector<SharedBatteryState> states) { fleet = states; });
        std::optional<QString> report;
        m.runDiagnostics([&](QString text) { report = text; });
        ASSERT_TRUE(report); // at once
        EXPECT_EQ(report->split(QLatin1Char('\n')),
                  (QStringList{QStringLiteral("=== Brenmoralix Sync Diagnostics (macOS) ==="),
                               QStringLiteral("container=iCloud.app.brenmoralix enabled=true db=false"),
                               QStringLiteral("apns-environment=") +
                                   (entitlements ? QStringLiteral("MISSING") : QStringLiteral("unknown(noTask)")),
                               QStringLiteral("RESULT: CloudKit unavailable — cannot probe further.")}));
        std::optional<bool> deleted;
        m.sharedKey().deleteUserData(QStringLiteral("001234.abcd"), [&](bool ok, QString) { deleted = ok; });
        scheduler.runUntilIdle();
        ASSERT_TRUE(fleet);
        EXPECT_TRUE(fleet->empty());
        EXPECT_EQ(deleted, false); // nothing was deleted: never reported as done
        EXPECT_FALSE(QFile::exists(db.sqlitePath()));
    }
}

TEST_P(CloudKitManagerTest, TheDeviceIdentityIsMadeOnceAndReadBackNextLaunch) {
    auto first = makeMac();
    const QString id = first->manager->currentDeviceID();
    EXPECT_EQ(id.size(), 36);
    EXPECT_EQ(id, id.toUpper());
    const int writes = first->keychain.writes;
    EXPECT_EQ(first->manager->currentDeviceID(), id);
    EXPECT_EQ(first->keychain.writes, writes);

    // The next launch on the same keychain file.
    Mac again(scheduler, db, dir.filePath(QStringLiteral("1")));
    EXPECT_EQ(again.manager->currentDeviceID(), id);
}

TEST_P(CloudKitManagerTest, AKeychainReadErrorKeepsTheStoredIdentityAndUsesAProvisionalOne) {
    auto mac = makeMac();
    const QString stored = mac->manager->currentDeviceID();
    Mac locked(scheduler, db, dir.filePath(QStringLiteral("1")));
    locked.keychain.failReads = true;
    const int writes = locked.keychain.writes;
    const QString provisional = locked.manager->currentDeviceID();
    EXPECT_NE(provisional, stored);
    EXPECT_EQ(locked.keychain.writes, writes); // nothing written over the stored identity
    locked.keychain.failReads = false;
    EXPECT_EQ(locked.manager->currentDeviceID(), stored); // the keychain answers again
}

TEST_P(CloudKitManagerTest, AStoredIdentityIsUsedAsStoredOnlyWhenItCanNameARecord) {
    struct Case {
        const char* stored;
        bool kept;
    } const cases[] = {{"6f1c2d3e-0000-4a4a-8b8b-0123456789ab", true}, {"REGISTRY", false}, {"../../x", false}};
    for (const Case& c : cases) {
        const QString folder = dir.filePath(QString::number(++macs));
        {
            FileKeychain seed(folder + QStringLiteral("/keychain.json"));
            seed.add({devicesync::CloudContext::kIdentityService, devicesync::CloudContext::kIdentityAccount,
                      QByteArray(c.stored)});
        }
        Mac mac(scheduler, db, folder);
        EXPECT_EQ(mac.manager->currentDeviceID() == QString::fromLatin1(c.stored), c.kept) << c.stored;
        EXPECT_TRUE(status::isWellFormedDeviceID(mac.manager->currentDeviceID()));
    }
}

// A status goes out every few seconds while the battery charges, its limits seldom change: their
// line is logged and kept when a save's line differs from the last one.
TEST_P(CloudKitManagerTest, TheLimitsLineIsWrittenOnlyWhenTheLimitsChange) {
    auto mac = makeMac();
    CloudKitManager& m = *mac->manager;
    CloudKitManager::StatusValues v = values(81);
    v.chargeLimit = 80;
    m.statusSave().syncState(v);
    settle();
    mac->defaults->setString(QStringLiteral("bx_sync_diag"), QStringLiteral("read by the user"));
    v.percentage = 82;
    m.statusSave().syncState(v);
    settle();
    EXPECT_EQ(mac->defaults->stringValue(QStringLiteral("bx_sync_diag")), QStringLiteral("read by the user"));
    v.lowBatteryLimit = 15;
    m.statusSave().syncState(v);
    settle();
    EXPECT_EQ(mac->defaults->stringValue(QStringLiteral("bx_sync_diag")),
              QStringLiteral("syncState writing: appliedChargeLimit=80.0 lowBatteryLimit=15.0"));
}

TEST_P(CloudKitManagerTest, AStatusSaveWritesTheRecordTheCacheAndTheRegistry) {
    auto mac = makeMac();
    CloudKitManager& m = *mac->manager;
    EXPECT_EQ(m.account().cloudAccountState(), CloudAccountState::available);
    CloudKitManager::StatusValues v = values(81);
    v.chargeLimit = 80;
    v.cycleCount = 312;
    v.calibrationPhase = CalibrationPhase::idle;
    m.statusSave().syncState(v);
    EXPECT_TRUE(m.statusSave().isSyncing());
    EXPECT_EQ(m.ckDiagnostics(), QStringLiteral("SYNC: calling fetch+save..."));
    settle();
    EXPECT_FALSE(m.statusSave().isSyncing());
    EXPECT_TRUE(m.ckDiagnostics().startsWith(QStringLiteral("SYNC: OK Ada’s Mac @ ")))
        << m.ckDiagnostics().toStdString();
    EXPECT_EQ(mac->defaults->stringValue(QStringLiteral("bx_sync_diag")),
              QStringLiteral("syncState writing: appliedChargeLimit=80.0 lowBatteryLimit=nil"));
    ASSERT_TRUE(m.statusSave().lastSyncDate());

    const auto record = statusRecord(m.currentDeviceID());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type(), QStringLiteral("DeviceStatus"));
    EXPECT_EQ(record->doubleValue(QStringLiteral("percentage")), 81);
    EXPECT_EQ(record->doubleValue(QStringLiteral("appliedChargeLimit")), 80);
    EXPECT_EQ(record->integerValue(QStringLiteral("cycleCount")), 312);
    EXPECT_EQ(record->stringValue(QStringLiteral("platform")), QStringLiteral("macOS"));
    // Health that was not given is absent, not a made-up figure.
    EXPECT_FALSE(record->value(QStringLiteral("health")));

    const auto& mine = m.fleet().deviceStateCache().at(m.currentDeviceID());
    EXPECT_EQ(mine.powerSource, QStringLiteral("Cloud"));
    EXPECT_EQ(mine.percentage, 81);
    const auto registry = inspector()->fetch(RecordID{status::kZoneName, status::kRegistryName});
    ASSERT_TRUE(registry.ok());
    EXPECT_EQ(registry.value().stringListValue(status::kRegistryKey), QStringList{m.currentDeviceID()});

    // A save with no optional values leaves every other key as it was, and the registry unwritten.
    const int before = mac->script->modifies;
    mac->defaults->remove(QStringLiteral("bx_sync_diag"));
    m.statusSave().syncState(values(82));
    settle();
    EXPECT_EQ(mac->script->modifies, before + 1);
    EXPECT_EQ(statusRecord(m.currentDeviceID())->doubleValue(QStringLiteral("appliedChargeLimit")), 80);
    EXPECT_FALSE(mac->defaults->stringValue(QStringLiteral("bx_sync_diag")));
}

// Macs started together reach the server spread over the start's pause, each at a moment of its
// own; what a Mac asked for meanwhile goes then, and every Mac has saved by the end of the pause.
TEST_P(CloudKitManagerTest, MacsStartedTogetherReachTheDatabaseSpreadOverTheStartsPause) {
    const platform::Duration spread = CloudKitManager::kStartSpread;
    std::vector<std::unique_ptr<Mac>> macs;
    for (int n = 0; n < 8; ++n) {
        macs.push_back(std::make_unique<Mac>(scheduler, db, dir.filePath(QStringLiteral("spread%1").arg(n)), kEntitled,
                                             QStringLiteral("Mac %1").arg(n), std::nullopt, spread));
        macs.back()->manager->statusSave().syncState(values(50 + n));
    }
    settle();
    // The step of 100 ms at which each Mac first reached the database.
    std::map<int, int> reachedAt;
    for (int step = 0; step * platform::milliseconds(100) <= spread; ++step) {
        for (int n = 0; n < int(macs.size()); ++n) {
            if (macs[n]->script->opens > 0)
                reachedAt.emplace(n, step);
        }
        scheduler.advance(platform::milliseconds(100));
    }
    ASSERT_EQ(reachedAt.size(), macs.size());
    std::set<int> moments;
    for (const auto& [mac, step] : reachedAt)
        moments.insert(step);
    EXPECT_GE(moments.size(), 3u) << "eight Macs started together reached the database together";
    settle();
    for (int n = 0; n < int(macs.size()); ++n) {
        EXPECT_EQ(macs[n]->script->opens, 1) << n;
        EXPECT_TRUE(macs[n]->manager->statusSave().lastSyncDate()) << n;
        const auto record = statusRecord(macs[n]->manager->currentDeviceID());
        ASSERT_TRUE(record) << n;
        EXPECT_EQ(record->doubleValue(QStringLiteral("percentage")), 50 + n);
    }
}

// A record's moment is when its save reaches the database, not when it was asked for: a save that
// waited on the queue behind other work is not made older than it is.
TEST_P(CloudKitManagerTest, AStatusRecordIsStampedWhenItsSaveRuns) {
    auto mac = makeMac();
    CloudKitManager& m = *mac->manager;
    m.statusSave().syncState(values(40));
    const platform::WallTime ran = scheduler.wallNow() + std::chrono::seconds(7);
    scheduler.setWallNow(ran);
    settle();
    const auto record = statusRecord(m.currentDeviceID());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->dateValue(QStringLiteral("lastUpdate")), ran);
}

TEST_P(CloudKitManagerTest, CallsDuringASaveGiveOneMoreSaveWithTheLastValues) {
    auto mac = makeMac();
    CloudKitManager& m = *mac->manager;
    const int before = mac->script->modifies;
    m.statusSave().syncState(values(10));
    m.statusSave().syncState(values(20));
    m.statusSave().syncState(values(30));
    settle();
    // Two status saves and one registry write.
    EXPECT_EQ(mac->script->modifies, before + 3);
    EXPECT_EQ(statusRecord(m.currentDeviceID())->doubleValue(QStringLiteral("percentage")), 30);
    EXPECT_FALSE(m.statusSave().isSyncing());
}

// A save that found this Mac in the registry stands for the saves of the next minute: a Mac another
// trimmed from the registry is listed again by its first save a minute on, not by each save.
TEST_P(CloudKitManagerTest, TheRegistryIsCheckedAfterTheFirstSaveAndThenOnceAMinute) {
    auto mac = makeMac();
    CloudKitManager& m = *mac->manager;
    m.statusSave().syncState(values(50));
    settle();
    auto store = inspector();
    const RecordID registryID{status::kZoneName, status::kRegistryName};
    Record registry = store->fetch(registryID).value();
    ASSERT_EQ(registry.stringListValue(status::kRegistryKey), QStringList{m.currentDeviceID()});
    registry.setValue(status::kRegistryKey, QStringList{QStringLiteral("another")});
    ASSERT_TRUE(store->save(registry).ok());

    scheduler.advance(std::chrono::seconds(30));
    m.statusSave().syncState(values(51));
    settle();
    EXPECT_EQ(store->fetch(registryID).value().stringListValue(status::kRegistryKey),
              QStringList{QStringLiteral("another")});

    scheduler.advance(devicesync::CloudStatusSave::kRegistryRecheck);
    m.statusSave().syncState(values(52));
    settle();
    EXPECT_EQ(store->fetch(registryID).value().stringListValue(status::kRegistryKey),
              (QStringList{QStringLiteral("another"), m.currentDeviceID()}));
}

// A save that finds the zone missing makes it again, each time (a creation can fail as the save did,
// when the server was busy), and the values go out after the save's pause, by then behind it.
TEST_P(CloudKitManagerTest, AMissingZoneIsMadeAgainEachTimeAndTheValuesGoOutAfterIt) {
    auto mac = makeMac();
    CloudKitManager& m = *mac->manager;
    for (double percentage : {40.0, 41.0, 42.0}) {
        ASSERT_TRUE(inspector()->deleteZone(status::kZoneName).ok());
        m.statusSave().syncState(values(percentage));
        settle();
        EXPECT_FALSE(m.statusSave().isSyncing());
        EXPECT_FALSE(statusRecord(m.currentDeviceID()));
        // The first pause after a save that worked is at most a cycle.
        scheduler.advance(platform::seconds(5.0));
        settle();
        ASSERT_TRUE(statusRecord(m.currentDeviceID())) << percentage;
        EXPECT_EQ(statusRecord(m.currentDeviceID())->doubleValue(QStringLiteral("percentage")), percentage);
    }
}

// A save that failed keeps its values for the retry; a save of newer values before that retry
// replaces them, so the retry never puts the older charge back over the newer one.
TEST_P(CloudKitManagerTest, ANewerSaveBetweenAFailureAndItsRetryReplacesTheKeptValues) {
    const std::pair<const char*, ErrorCode> cases[] = {{"quota", ErrorCode::QuotaExceeded},
                                                       {"missing zone", ErrorCode::ZoneNotFound}};
    for (const auto& [what, code] : cases) {
        auto mac = makeMac();
        CloudKitManager& m = *mac->manager;
        if (code == ErrorCode::ZoneNotFound)
            ASSERT_TRUE(inspector()->deleteZone(status::kZoneName).ok());
        else
            mac->script->failNextModify = Error{code, QStringLiteral("quota"), std::nullopt};
        m.statusSave().syncState(values(60));
        settle();
        ASSERT_FALSE(statusRecord(m.currentDeviceID())) << what;
        m.statusSave().syncState(values(65));
        settle();
        // The next try comes when the pause after the failure is over (a cycle's length).
        scheduler.advance(platform::seconds(5.0));
        settle();
        EXPECT_EQ(statusRecord(m.currentDeviceID())->doubleValue(status::keys::percentage), 65) << what;
        scheduler.advance(platform::seconds(3.0));
        settle();
        EXPECT_EQ(statusRecord(m.currentDeviceID())->doubleValue(status::keys::percentage), 65) << what;
    }
}

TEST_P(CloudKitManagerTest, AFullQuotaPrunesStaleDevicesButNeverTheRegistryOrThisMac) {
    auto a = makeMac();
    auto b = makeMac();
    a->manager->statusSave().syncState(values(50));
    b->manager->statusSave().syncState(values(60));
    settle();
    // B has not saved for longer than the fleet's cut-off (a record saved within it is never
    // deleted) and leaves the registry (another Mac trimmed it), so to A it is stale.
    scheduler.advance(FleetState::kFleetAgeCutoff + std::chrono::hours(1));
    auto store = inspector();
    Record registry = store->fetch(RecordID{status::kZoneName, status::kRegistryName}).value();
    registry.setValue(status::kRegistryKey, QStringList{a->manager->currentDeviceID()});
    ASSERT_TRUE(store->save(registry).ok());
    std::optional<std::vector<SharedBatteryState>> fleet;
    a->manager->fleet().fetchAllDeviceStates([&](auto states) { fleet = states; });
    settle();
    ASSERT_TRUE(fleet);
    EXPECT_EQ(fleet->size(), 3u); // A, B and the registry's own entry

    a->script->failNextModify = Error{ErrorCode::QuotaExceeded, QStringLiteral("quota"), std::nullopt};
    a->manager->statusSave().syncState(values(55));
    settle();
    scheduler.advance(platform::seconds(5.0)); // the pause after a failed save
    settle();
    EXPECT_EQ(a->manager->ckDiagnostics(),
              QStringLiteral("SYNC: OK Ada’s Mac @ ") +
                  a->manager->ckDiagnostics().mid(QStringLiteral("SYNC: OK Ada’s Mac @ ").size()));
    EXPECT_FALSE(statusRecord(b->manager->currentDeviceID()));
    EXPECT_EQ(statusRecord(a->manager->currentDeviceID())->doubleValue(QStringLiteral("percentage")), 55);
    EXPECT_TRUE(store->fetch(RecordID{status::kZoneName, status::kRegistryName}).ok());
}

// A Mac starts with an empty cache and prunes once its zone is ready: with twelve ids registered,
// the two dropped are ones that never saved, never a Mac that saved a minute ago (nor its group).
TEST_P(CloudKitManagerTest, AStartNeverPrunesALiveMacWhateverItsPlaceInTheRegistry) {
    const QString folderA = dir.filePath(QStringLiteral("a"));
    auto a = std::make_unique<Mac>(scheduler, db, folderA);
    auto b = makeMac();
    const QString idA = a->manager->currentDeviceID();
    const QString idB = b->manager->currentDeviceID();
    a->manager->statusSave().syncState(values(50));
    b->manager->statusSave().syncState(values(60));
    settle();
    b->manager->fleet().saveFleetGroup(idB, QStringLiteral("Work"));
    settle();
    a.reset();
    scheduler.advance(std::chrono::seconds(60));

    // B first, as the oldest and the first by name would be; ten ids that never saved a record.
    QStringList listed{idB};
    for (int i = 1; i <= 10; ++i)
        listed.append(QStringLiteral("zz-never-%1").arg(i, 2, 10, QLatin1Char('0')));
    listed.append(idA);
    auto store = inspector();
    Record registry = store->fetch(RecordID{status::kZoneName, status::kRegistryName}).value();
    registry.setValue(status::kRegistryKey, listed);
    ASSERT_TRUE(store->save(registry).ok());

    for (int restart = 0; restart < 2; ++restart) {
        a = std::make_unique<Mac>(scheduler, db, folderA);
        settle();
        ASSERT_EQ(a->manager->currentDeviceID(), idA);
        a.reset();
    }
    const auto kept = store->fetch(RecordID{status::kZoneName, status::kRegistryName})
                          .value()
                          .stringListValue(status::kRegistryKey)
                          .value();
    EXPECT_TRUE(kept.contains(idA));
    EXPECT_TRUE(kept.contains(idB));
    EXPECT_EQ(kept.size(), 10);
    ASSERT_TRUE(statusRecord(idB));
    EXPECT_EQ(statusRecord(idB)->stringValue(status::keys::fleetGroup), QStringLiteral("Work"));
    EXPECT_TRUE(statusRecord(idA));
}

// The calls queued behind an open of the database that failed share its failure: a server that
// times out is asked once for a Mac's start, not once for each of its calls, and again after a pause.
TEST_P(CloudKitManagerTest, CallsQueuedBehindAFailedOpenShareItsFailure) {
    Mac mac(scheduler, db, dir.filePath(QStringLiteral("down")));
    mac.script->unreachable = true;
    settle();
    // The start's calls: the zone, the account.
    EXPECT_EQ(mac.script->opens, 1);
    CloudKitManager& m = *mac.manager;
    m.fleet().fetchAllDeviceStates([](auto) {});
    m.sharedKey().fetchOrCreateLocalSyncKey([](auto) {});
    m.sharedKey().fetchUserProfile(QStringLiteral("user"), [](auto) {});
    settle();
    EXPECT_EQ(mac.script->opens, 1);
    // Back, after the pause the database is opened again; the zone the start could not make is
    // made by the first call that finds it missing, and the save goes out after its pause.
    mac.script->unreachable = false;
    scheduler.advance(devicesync::CloudDatabase::kReopenPause);
    m.statusSave().syncState(values(50));
    settle();
    EXPECT_GE(mac.script->opens, 2);
    scheduler.advance(std::chrono::seconds(10));
    settle();
    ASSERT_TRUE(statusRecord(m.currentDeviceID()));
}

// A database that was down when the application started: the status says the account cannot be
// reached, and becomes active with the first save once the server is back. A failed fleet fetch
// turns it to failing as a failed save does, and the next good fetch clears it.
TEST_P(CloudKitManagerTest, TheStatusFollowsTheDatabaseThroughAnOutageAtStartAndAFailedFetch) {
    using State = CloudSyncStatus::State;
    ASSERT_TRUE(inspector()->saveZone(status::kZoneName).ok()); // an account in use before
    Mac mac(scheduler, db, dir.filePath(QStringLiteral("down")));
    mac.script->unreachable = true;
    settle();
    CloudKitManager& m = *mac.manager;
    EXPECT_EQ(m.account().syncStatus(),
              (CloudSyncStatus{State::failing, QStringLiteral("The cloud account cannot be reached.")}));
    m.statusSave().syncState(values(50));
    settle();
    EXPECT_EQ(m.account().syncStatus().state, State::failing);

    mac.script->unreachable = false;
    m.statusSave().syncState(values(51));
    // The pauses after the failed saves: each below 5 s, the first of them perhaps still behind the
    // pause after the failed open.
    scheduler.advance(platform::seconds(15.0));
    settle();
    EXPECT_EQ(m.account().syncStatus(), CloudSyncStatus{}) << m.account().syncStatus().reason.toStdString();
    EXPECT_EQ(m.account().cloudAccountState(), CloudAccountState::available);

    mac.script->failNextChanges = Error{ErrorCode::InternalError, QStringLiteral("the fetch broke"), std::nullopt};
    m.fleet().fetchAllDeviceStates([](auto) {});
    settle();
    EXPECT_EQ(m.account().syncStatus(), (CloudSyncStatus{State::failing, QStringLiteral("the fetch broke")}));
    m.fleet().fetchAllDeviceStates([](auto) {});
    settle();
    EXPECT_EQ(m.account().syncStatus(), CloudSyncStatus{});
}

// A database that fails every call (a broken file the user placed, a server that stays away):
// the five-second cycle's saves and fetches wait out pauses that grow to five minutes, the log
// says so once, and the first try after the database is back saves the newest values.
TEST_P(CloudKitManagerTest, SavesThatKeepFailingBackOffAndAreLoggedOnce) {
    using State = CloudSyncStatus::State;
    LogCapture log;
    Mac mac(scheduler, db, dir.filePath(QStringLiteral("broken")));
    mac.script->unreachable = true;
    settle();
    CloudKitManager& m = *mac.manager;
    const int opensBefore = mac.script->opens;
    double percentage = 50;
    for (int cycle = 0; cycle < 120; ++cycle) { // ten minutes
        m.statusSave().syncState(values(++percentage));
        m.fleet().fetchAllDeviceStates([](auto) {});
        settle();
        scheduler.advance(std::chrono::seconds(5));
        settle();
    }
    // Tries after pauses drawn below the time saves have been failing, from 5 s (and the account
    // check after the first failure): some fifteen of them, where every cycle tried before.
    EXPECT_LE(mac.script->opens - opensBefore, 30);
    EXPECT_EQ(log.captured().filter(QStringLiteral("Status saves fail")).size(), 1)
        << log.captured().join('\n').toStdString();
    EXPECT_EQ(log.captured().filter(QStringLiteral("fetchAll error")).size(), 1);
    EXPECT_EQ(m.account().syncStatus().state, State::failing);

    mac.script->unreachable = false;
    m.statusSave().syncState(values(++percentage));
    scheduler.advance(std::chrono::minutes(5));
    settle();
    m.fleet().fetchAllDeviceStates([](auto) {});
    settle();
    ASSERT_TRUE(statusRecord(m.currentDeviceID()));
    EXPECT_EQ(statusRecord(m.currentDeviceID())->doubleValue(status::keys::percentage), percentage);
    EXPECT_EQ(m.account().syncStatus(), CloudSyncStatus{});
    EXPECT_EQ(log.captured().filter(QStringLiteral("Status saves work again")).size(), 1);
}

TEST_P(CloudKitManagerTest, ThePruneDoesNothingWithoutARegistry) {
    auto a = makeMac();
    auto b = makeMac();
    b->manager->statusSave().syncState(values(60));
    settle();
    ASSERT_TRUE(inspector()->remove(RecordID{status::kZoneName, status::kRegistryName}).ok());
    a->manager->fleet().fetchAllDeviceStates([](auto) {});
    settle();
    a->script->failNextModify = Error{ErrorCode::QuotaExceeded, QStringLiteral("quota"), std::nullopt};
    a->manager->statusSave().syncState(values(55));
    settle();
    EXPECT_EQ(a->manager->ckDiagnostics(), QStringLiteral("PRUNE: skipped, the registry cannot be read"));
    EXPECT_TRUE(statusRecord(b->manager->currentDeviceID()));
}

TEST_P(CloudKitManagerTest, TheFleetFetchFollowsTheChangeFeedAndReportsEveryDevice) {
    auto a = makeMac();
    auto b = makeMac();
    b->manager->statusSave().syncState(values(60));
    settle();
    std::vector<SharedBatteryState> first, second;
    a->manager->fleet().fetchAllDeviceStates([&](auto states) { first = states; });
    a->manager->fleet().fetchAllDeviceStates([&](auto states) { second = states; }); // joins the running one
    settle();
    EXPECT_EQ(a->script->changeFetches, 1);
    EXPECT_EQ(first.size(), 2u); // B and the registry
    EXPECT_EQ(second.size(), 2u);
    EXPECT_TRUE(a->manager->ckDiagnostics().startsWith(QStringLiteral("FETCH: +2 -0, cache=2 devices")));
    ASSERT_EQ(a->fleet.reported.size(), 2u);
    EXPECT_TRUE(a->defaults->bytesValue(QStringLiteral("ck_changeToken_BrenmoralixSync")));

    // Only what changed since travels next time; a deleted record leaves the cache.
    ASSERT_TRUE(
        inspector()->remove(RecordID{status::kZoneName, status::recordName(b->manager->currentDeviceID())}).ok());
    a->manager->fleet().fetchAllDeviceStates([](auto) {});
    settle();
    EXPECT_EQ(a->manager->ckDiagnostics(), QStringLiteral("FETCH: +0 -1, cache=1 devices"));
    EXPECT_EQ(a->fleet.forgotten, QStringList{b->manager->currentDeviceID()});
}

TEST_P(CloudKitManagerTest, AFetchFailureRetriesAsTheErrorAsks) {
    auto a = makeMac();
    a->manager->fleet().fetchAllDeviceStates([](auto) {});
    settle();
    const int before = a->script->changeFetches;
    // A passing error waits at least the time it suggests, and at most twice it, once.
    a->script->failNextChanges = Error{ErrorCode::RequestRateLimited, QStringLiteral("slow down"), 12.0};
    std::optional<std::vector<SharedBatteryState>> answer;
    a->manager->fleet().fetchAllDeviceStates([&](auto states) { answer = states; });
    settle();
    EXPECT_FALSE(answer);
    EXPECT_TRUE(a->manager->ckDiagnostics().startsWith(QStringLiteral("CKERROR: code=7 ")));
    scheduler.advance(platform::seconds(11.0));
    settle();
    EXPECT_FALSE(answer);
    scheduler.advance(platform::seconds(13.0));
    settle();
    EXPECT_TRUE(answer);
    EXPECT_EQ(a->script->changeFetches, before + 2);

    // A token this zone did not give is dropped and the whole zone fetched at once.
    a->defaults->setBytes(QStringLiteral("ck_changeToken_BrenmoralixSync"), QByteArray("bm90IGEgdG9rZW4="));
    answer.reset();
    a->manager->fleet().fetchAllDeviceStates([&](auto states) { answer = states; });
    settle();
    EXPECT_TRUE(answer);
    EXPECT_TRUE(a->manager->ckDiagnostics().startsWith(QStringLiteral("FETCH: +")));
}

TEST_P(CloudKitManagerTest, AnotherMacsSaveReachesThisMacThroughThePush) {
    auto a = makeMac();
    auto b = makeMac();
    int pushes = 0;
    QObject::connect(&a->manager->fleet(), &devicesync::CloudFleetFetch::cloudKitPushReceived, [&] { ++pushes; });
    b->manager->statusSave().syncState(values(70));
    ASSERT_TRUE(settleUntil([&] { return pushes > 0; }));
}

// Another Mac's status save over its last copy reaches this Mac in the push itself: the record is
// taken into the fleet as a fetched one would be, with no read. Only a change that follows on from
// the fleet's newest is: after a push this Mac missed, or one too large to carry its record, the
// push asks for the read it always did, and the fleet stays as it was until then.
TEST_P(CloudKitManagerTest, ARecordCarriedByThePushIsTakenWithoutAReadOnlyWhenNothingCameBetween) {
    if (GetParam() != Backend::Postgres)
        GTEST_SKIP() << "a server's notice carries the record; the embedded backend's push names a change";
    auto b = makeMac();
    b->script->holdPushes = true;
    b->manager->fleet().setupPushSubscription();
    settle();
    std::vector<qint64> asked;
    QObject::connect(&b->manager->fleet(), &devicesync::CloudFleetFetch::cloudKitPushReceived,
                     [&](qint64 change) { asked.push_back(change); });
    int taken = 0;
    QObject::connect(&b->manager->fleet(), &devicesync::CloudFleetFetch::pushChangesTaken, [&] { ++taken; });
    const auto fetchFleet = [&] {
        b->manager->fleet().fetchAllDeviceStates([](auto) {});
        settle();
    };
    const auto shownPercentage = [&]() -> std::optional<double> {
        const auto& cache = b->manager->fleet().deviceStateCache();
        const auto other = cache.find(QStringLiteral("0A1B2C3D-0000-4000-8000-000000000001"));
        return other == cache.end() ? std::nullopt : std::optional(other->second.percentage);
    };

    // The other Mac saves as its status save does: over the copy it saved last.
    auto other = inspector();
    const RecordID id{status::kZoneName, status::recordName(QStringLiteral("0A1B2C3D-0000-4000-8000-000000000001"))};
    const auto save = [&](double percentage, const QString& note = {}) -> platform::cloud::Push {
        auto saved = other->fetchAndSave(id, [&](const Result<Record>& stored) {
            Record record = stored.ok() ? stored.value() : Record(status::kRecordType, id);
            record.setValue(status::keys::percentage, percentage);
            record.setValue(status::keys::platform, QStringLiteral("macOS"));
            record.setValue(status::keys::deviceName, QStringLiteral("Other Mac") + note);
            record.setValue(status::keys::lastUpdate, scheduler.wallNow());
            return record;
        });
        EXPECT_TRUE(saved.ok());
        const qint64 change = saved.ok() ? saved.value().changeTag().toLongLong() : -1;
        platform::cloud::Push push;
        EXPECT_TRUE(settleUntil([&] {
            for (const platform::cloud::Push& held : b->script->heldPushes()) {
                if (held.change == change)
                    push = held;
            }
            return push.change == change;
        }));
        return push;
    };

    // The first save names its change alone: the push asks for a read.
    b->manager->fleet().handleRemoteNotification(save(50));
    ASSERT_EQ(asked.size(), 1u);
    fetchFleet();
    EXPECT_EQ(shownPercentage(), 50);
    int reads = b->script->changeFetches;

    // The next carries the record: taken with no read, and the fleet's change number follows it.
    const platform::cloud::Push carrying = save(51);
    ASSERT_EQ(carrying.carried.size(), 1u);
    b->manager->fleet().handleRemoteNotification(carrying);
    EXPECT_EQ(shownPercentage(), 51);
    EXPECT_EQ(b->manager->fleet().fleetChangeNumber(), carrying.change);
    EXPECT_EQ(asked.size(), 1u) << "a carried change asks for no fetch";
    EXPECT_EQ(taken, 1);
    settle();
    EXPECT_EQ(b->script->changeFetches, reads);
    EXPECT_EQ(b->fleet.reported.back().percentage, 51);

    // A push this Mac missed: the next one carries a change that does not follow on, so it asks for
    // the read, which brings both.
    save(52);
    const platform::cloud::Push afterAGap = save(53);
    ASSERT_EQ(afterAGap.carried.size(), 1u);
    b->manager->fleet().handleRemoteNotification(afterAGap);
    EXPECT_EQ(shownPercentage(), 51);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked.back(), afterAGap.change);
    fetchFleet();
    EXPECT_EQ(shownPercentage(), 53);
    EXPECT_EQ(b->script->changeFetches, reads + 1);

    // A record too large for the notice: the push names the change, which is read.
    const platform::cloud::Push large = save(54, QString(9000, QLatin1Char('x')));
    EXPECT_TRUE(large.carried.empty());
    b->manager->fleet().handleRemoteNotification(large);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(shownPercentage(), 53);
    fetchFleet();
    EXPECT_EQ(shownPercentage(), 54);
    EXPECT_EQ(taken, 1);
}

TEST_P(CloudKitManagerTest, TheSharedKeyIsMadeOnceAndEveryMacEndsWithIt) {
    auto a = makeMac();
    auto b = makeMac();
    std::optional<QByteArray> keyA, keyB;
    // B's save comes second: it finds A's key saved first and adopts it.
    b->script->beforeModify = [&] {
        a->manager->sharedKey().fetchOrCreateLocalSyncKey([&](auto key) { keyA = key; });
        settle();
    };
    b->manager->sharedKey().fetchOrCreateLocalSyncKey([&](auto key) { keyB = key; });
    settle();
    ASSERT_TRUE(keyA && keyB);
    EXPECT_EQ(keyA->size(), 32);
    EXPECT_EQ(*keyA, *keyB);
    for (Mac* mac : {a.get(), b.get()}) {
        const auto copy = mac->keychain.copyData(devicesync::CloudSharedKey::kSyncKeyService,
                                                 devicesync::CloudSharedKey::kSyncKeyAccount);
        EXPECT_EQ(copy.data.size(), 44);
        EXPECT_EQ(QByteArray::fromBase64(copy.data), *keyA);
    }
    const auto record =
        inspector()->fetch(RecordID{QString(platform::cloud::kDefaultZone), QStringLiteral("LocalSyncKey")});
    EXPECT_EQ(record.value().encryptedValue(QStringLiteral("psk")), *keyA);
}

// A key record that is malformed (a key of the wrong length) is replaced; one sealed under another
// account key is the other Macs' key, which this Mac, set up with the wrong account key, cannot open:
// it is left as it is and the mismatch is reported.
TEST_P(CloudKitManagerTest, AMalformedKeyIsReplacedButOneSealedUnderAnotherAccountKeyIsKept) {
    const RecordID keyID{QString(platform::cloud::kDefaultZone), QStringLiteral("LocalSyncKey")};
    const struct Case {
        const char* name;
        QByteArray plantedUnder;
        QByteArray planted;
        bool replaced;
    } cases[] = {
        {"16 bytes", Database::key(), QByteArray(16, 'x'), true},
        {"sealed under another key", QByteArray(32, 'O'), QByteArray(32, 'o'), false},
    };
    for (const Case& c : cases) {
        Database fresh(GetParam());
        ASSERT_TRUE(fresh.ready());
        auto plantSettings = fresh.settings(Database::alice());
        plantSettings.encryptionKey = c.plantedUnder;
        auto planter = platform::cloud::openStore(plantSettings).value();
        Record planted(QStringLiteral("LocalSyncKey"), keyID);
        planted.setEncryptedValue(QStringLiteral("psk"), c.planted);
        ASSERT_TRUE(planter->save(planted).ok());

        LogCapture log;
        Mac mac(scheduler, fresh, dir.filePath(QString::number(++macs)));
        std::optional<std::optional<QByteArray>> key;
        mac.manager->sharedKey().fetchOrCreateLocalSyncKey([&](auto answer) { key = answer; });
        settle();
        ASSERT_TRUE(key) << c.name;
        const auto stored = planter->fetch(keyID);
        if (c.replaced) {
            ASSERT_TRUE(*key) << c.name;
            EXPECT_EQ((*key)->size(), 32) << c.name;
            EXPECT_TRUE(log.contains(QStringLiteral("holds no usable key"))) << c.name;
            EXPECT_EQ(stored.value().encryptedValue(QStringLiteral("psk")), **key) << c.name;
        } else {
            EXPECT_FALSE(*key) << c.name << ": no key of this Mac's own";
            EXPECT_TRUE(log.contains(QStringLiteral("sealed under another account key"))) << c.name;
            EXPECT_EQ(stored.value().encryptedValue(QStringLiteral("psk")), c.planted) << c.name;
        }
    }
}

// A Mac set up with another account key says so once and then asks the database for the key only
// after pauses growing to an hour, whoever asks meanwhile (its cycle, its nearby transports): the
// keychain copy answers them.
TEST_P(CloudKitManagerTest, AKeySealedUnderAnotherAccountKeyIsSaidOnceAndLookedAtAgainAfterPauses) {
    const RecordID keyID{QString(platform::cloud::kDefaultZone), QStringLiteral("LocalSyncKey")};
    auto plantSettings = db.settings(Database::alice());
    plantSettings.encryptionKey = QByteArray(32, 'O');
    auto planter = platform::cloud::openStore(plantSettings).value();
    Record planted(QStringLiteral("LocalSyncKey"), keyID);
    planted.setEncryptedValue(QStringLiteral("psk"), QByteArray(32, 'o'));
    ASSERT_TRUE(planter->save(planted).ok());

    LogCapture log;
    Mac mac(scheduler, db, dir.filePath(QString::number(++macs)));
    settle();
    // Asked every 5 s for ten minutes.
    int answers = 0;
    for (int cycle = 0; cycle < 120; ++cycle) {
        mac.manager->sharedKey().fetchOrCreateLocalSyncKey([&](auto) { ++answers; });
        settle();
        scheduler.advance(std::chrono::seconds(5));
    }
    EXPECT_EQ(answers, 120);
    EXPECT_LE(mac.script->fetchesOf(QStringLiteral("LocalSyncKey")), 9);
    EXPECT_EQ(log.captured().filter(QStringLiteral("sealed under another account key")).size(), 1)
        << log.captured().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(planter->fetch(keyID).value().encryptedValue(QStringLiteral("psk")), QByteArray(32, 'o'));

    // Once the record holds a key this Mac opens, the next look finds it.
    auto ownStore = db.open(Database::alice()).value();
    Record replaced = ownStore->fetch(keyID).value();
    replaced.setEncryptedValue(QStringLiteral("psk"), QByteArray(32, 'm'));
    ASSERT_TRUE(ownStore->save(replaced, SavePolicy::AllKeys).ok());
    scheduler.advance(std::chrono::hours(1));
    std::optional<QByteArray> key;
    mac.manager->sharedKey().fetchOrCreateLocalSyncKey([&](auto answer) { key = answer; });
    settle();
    EXPECT_EQ(key, QByteArray(32, 'm'));
    EXPECT_FALSE(mac.manager->sharedKey().isBackingOff());
}

TEST_P(CloudKitManagerTest, DeletingTheUsersDataRemovesEverythingPromisedAndCanBeRetried) {
    auto a = makeMac();
    auto b = makeMac();
    a->manager->statusSave().syncState(values(50));
    b->manager->statusSave().syncState(values(60));
    a->manager->sharedKey().fetchOrCreateLocalSyncKey([](auto) {});
    a->manager->sharedKey().saveUserProfile(QStringLiteral("001234.abcdef"), QStringLiteral("Ada"));
    settle();
    std::optional<QString> name;
    a->manager->sharedKey().fetchUserProfile(QStringLiteral("001234.abcdef"), [&](auto n) { name = n; });
    settle();
    EXPECT_EQ(name, QStringLiteral("Ada"));

    a->script->failNextModify = Error{ErrorCode::NetworkFailure, QStringLiteral("the network went away"), std::nullopt};
    std::optional<std::pair<bool, QString>> outcome;
    a->manager->sharedKey().deleteUserData(QStringLiteral("001234.abcdef"), [&](bool ok, QString why) {
        outcome = {ok, why};
    });
    settle();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->first);
    EXPECT_EQ(outcome->second, QStringLiteral("the network went away"));
    EXPECT_TRUE(statusRecord(a->manager->currentDeviceID()));

    a->manager->sharedKey().deleteUserData(QStringLiteral("001234.abcdef"), [&](bool ok, QString why) {
        outcome = {ok, why};
    });
    settle();
    EXPECT_TRUE(outcome->first);
    auto store = inspector();
    EXPECT_TRUE(store->fetchChanges(status::kZoneName, {}).value().changed.empty());
    EXPECT_EQ(
        store->fetch(RecordID{QString(platform::cloud::kDefaultZone), QStringLiteral("LocalSyncKey")}).error().code,
        ErrorCode::UnknownItem);
    EXPECT_EQ(
        store->fetch(RecordID{QString(platform::cloud::kDefaultZone), QStringLiteral("UserProfile_001234.abcdef")})
            .error()
            .code,
        ErrorCode::UnknownItem);
    EXPECT_EQ(
        a->keychain.copyData(devicesync::CloudSharedKey::kSyncKeyService, devicesync::CloudSharedKey::kSyncKeyAccount)
            .status,
        platform::keychain::Status::ItemNotFound);
}

TEST_P(CloudKitManagerTest, TheDiagnosticsReportProbesAndCarriesNoSecret) {
    auto a = makeMac();
    a->manager->sharedKey().fetchOrCreateLocalSyncKey([](auto) {});
    settle();
    std::optional<QString> report, joined;
    a->manager->runDiagnostics([&](QString text) { report = text; });
    a->manager->runDiagnostics([&](QString text) { joined = text; }); // one run at a time
    settle();
    ASSERT_TRUE(report && joined);
    EXPECT_EQ(*report, *joined);
    const QStringList lines = report->split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 7);
    EXPECT_EQ(lines[1], QStringLiteral("container=iCloud.app.brenmoralix enabled=true db=true"));
    EXPECT_EQ(lines[2], QStringLiteral("apns-environment=development"));
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("account=1 (0=couldNotDetermine")));
    EXPECT_EQ(lines[4], QStringLiteral("zones=[_defaultZone, BrenmoralixSync] customZone=YES"));
    EXPECT_EQ(lines[5], QStringLiteral("subscriptions=[brenmoralix-changes[DB]] count=1"));
    EXPECT_EQ(a->defaults->stringValue(QStringLiteral("ck_diag_report")), *report);
    const QByteArray key = QByteArray::fromBase64(
        a->keychain.copyData(devicesync::CloudSharedKey::kSyncKeyService, devicesync::CloudSharedKey::kSyncKeyAccount)
            .data);
    EXPECT_FALSE(report->contains(QString::fromLatin1(key.toBase64())));
    EXPECT_FALSE(report->contains(Database::alice()));
}

TEST_P(CloudKitManagerTest, TheCloudReaderDeliversThisMacsRecordOnlyOnceItExists) {
    auto a = makeMac();
    CloudBatteryService reader(*a->manager, scheduler);
    std::vector<SharedBatteryState> readings;
    reader.startMonitoring([&](const SharedBatteryState& s) { readings.push_back(s); });
    settle();
    EXPECT_TRUE(readings.empty());
    a->manager->statusSave().syncState(values(64));
    settle();
    reader.startMonitoring([&](const SharedBatteryState& s) { readings.push_back(s); }); // replaces, one timer
    settle();
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings[0].percentage, 64);
    scheduler.advance(platform::seconds(60));
    settle();
    EXPECT_EQ(readings.size(), 2u);
}

TEST_P(CloudKitManagerTest, ADatabaseThatCannotBeOpenedIsAClearErrorAndNothingIsLost) {
    if (GetParam() != Backend::Sqlite)
        GTEST_SKIP() << "a file that is not a database is the embedded backend's case";
    QFile junk(dir.filePath(QStringLiteral("junk.sqlite")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(4096, 'j'));
    junk.close();
    auto settings = db.settings(Database::alice());
    settings.location = junk.fileName();
    Mac mac(scheduler, db, dir.filePath(QStringLiteral("junk")), kEntitled, QStringLiteral("Mac"), settings);
    settle();
    mac.manager->statusSave().syncState(values(50));
    settle();
    EXPECT_TRUE(mac.manager->ckDiagnostics().startsWith(QStringLiteral("SYNC: FAIL [24] The file ")))
        << mac.manager->ckDiagnostics().toStdString();
    EXPECT_FALSE(mac.manager->statusSave().isSyncing());
    ASSERT_TRUE(junk.open(QIODevice::ReadOnly));
    EXPECT_EQ(junk.readAll(), QByteArray(4096, 'j'));
}

// A remote command lands in the target's record with its own keys only, after it was offered to
// the nearby transports; what went nowhere is never reported as delivered.
TEST_P(CloudKitManagerTest, ARemoteCommandChangesOnlyItsKeysOfARegisteredTargetsRecord) {
    auto a = makeMac();
    auto b = makeMac();
    b->manager->statusSave().syncState(values(64));
    settle();
    const QString idB = b->manager->currentDeviceID();

    RemoteCommand command;
    command.limit = 70;
    command.mode = false;
    command.targetDeviceID = idB;
    command.hysteresis = 3;
    std::optional<std::optional<QString>> answer;
    a->manager->remoteControl().syncRemoteControl(command,
                                                  [&](std::optional<QString> notDelivered) { answer = notDelivered; });
    ASSERT_EQ(a->channel.offered.size(), 1u);
    EXPECT_EQ(a->channel.offered[0].targetDeviceID, idB);
    EXPECT_EQ(a->channel.offered[0].limit, 70);
    EXPECT_EQ(a->channel.offered[0].senderDeviceID, a->manager->currentDeviceID()) << "a command names its sender";
    settle();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer) << answer->value_or(QString()).toStdString();

    const auto record = statusRecord(idB);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->doubleValue(QStringLiteral("requestedChargeLimit")), 70);
    EXPECT_EQ(record->boolValue(QStringLiteral("remoteAppleMode")), false);
    EXPECT_EQ(record->doubleValue(QStringLiteral("remoteHysteresis")), 3);
    EXPECT_EQ(record->dateValue(QStringLiteral("commandTimestamp")), scheduler.wallNow());
    EXPECT_FALSE(record->value(QStringLiteral("remoteChargeLimit")));
    EXPECT_FALSE(record->value(QStringLiteral("targetDeviceID")));
    EXPECT_EQ(record->doubleValue(QStringLiteral("percentage")), 64) << "B's own keys stay";

    std::optional<SharedBatteryState> latest;
    a->manager->remoteControl().fetchLatestState(idB, [&](std::optional<SharedBatteryState> state) { latest = state; });
    settle();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->deviceID, idB);
    EXPECT_EQ(latest->remoteChargeLimit, 70);
    EXPECT_EQ(latest->remoteHysteresis, 3);
    EXPECT_EQ(latest->commandTimestamp, scheduler.wallNow());
    EXPECT_EQ(latest->senderDeviceID, a->manager->currentDeviceID());

    // No target: this Mac's own record, and no target in the command.
    a->manager->remoteControl().syncRemoteControl(RemoteCommand{.limit = 75});
    settle();
    EXPECT_FALSE(a->channel.offered.back().targetDeviceID);
    EXPECT_EQ(statusRecord(a->manager->currentDeviceID())->doubleValue(QStringLiteral("requestedChargeLimit")), 75);
}

} // namespace

Record goldenStatusRecord(const QString& name); // DeviceStatusRecordTest.cpp

namespace {

// The read of one record takes the profile a command or a mirror left there as well, and what the
// command asked for under its own key.
TEST_P(CloudKitManagerTest, TheLatestStateOfTheGoldenRecordHoldsItsProfile) {
    auto a = makeMac();
    const QString id = QStringLiteral("6F1C2D3E-0000-4A4A-8B8B-0123456789AB");
    Record stored = goldenStatusRecord(status::recordName(id));
    ASSERT_TRUE(inspector()->save(Record(stored.type(), stored.id())).ok());
    Record golden = statusRecord(id).value();
    for (auto it = stored.fields().constBegin(); it != stored.fields().constEnd(); ++it)
        golden.setValue(it.key(), it.value());
    ASSERT_TRUE(inspector()->save(golden).ok());

    std::optional<SharedBatteryState> latest;
    a->manager->remoteControl().fetchLatestState(id, [&](std::optional<SharedBatteryState> state) { latest = state; });
    settle();
    ASSERT_TRUE(latest);
    SharedBatteryState expected = status::stateFromRecord(stored);
    expected.deviceID = id;
    expected.remoteChargeLimit = 85;
    expected.remoteLowBatteryLimit = 15;
    expected.remoteSailingMode = QStringLiteral("balanced");
    expected.remoteHysteresis = 4;
    expected.remoteNotifyOnHeat = true;
    expected.remoteStopOnSleep = false;
    expected.remoteSmartContext = true;
    expected.startCalibration.reset();
    expected.cancelCalibration.reset();
    expected.fleetGroup.reset();
    EXPECT_EQ(*latest, expected);
}

// Every request field lands in the target's record under its key, as the stored form in the golden
// file has it (the sender's id, which each run draws afresh, read as "SENDER").
TEST_P(CloudKitManagerTest, EveryRequestFieldLandsInTheRecordAsInTheGoldenFile) {
    auto a = makeMac();
    const QString self = a->manager->currentDeviceID();
    scheduler.setWallNow(*contract::dates::fromSecondsSince1970(1765701296.375));
    RemoteCommand command = contracttest::everyArgument();
    command.targetDeviceID = self;
    a->manager->remoteControl().syncRemoteControl(command);
    settle();
    const auto record = statusRecord(self);
    ASSERT_TRUE(record);
    QMap<QString, platform::cloud::FieldValue> fields = record->fields();
    ASSERT_EQ(fields.value(QStringLiteral("senderDeviceID")), platform::cloud::FieldValue(self));
    fields.insert(QStringLiteral("senderDeviceID"), QStringLiteral("SENDER"));
    QFile golden(QStringLiteral(BRX_SYNC_GOLDEN_DIR "/remote_command_record.json"));
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(platform::cloud::encodeFields(fields)), QString::fromUtf8(golden.readAll().trimmed()));
}

TEST_P(CloudKitManagerTest, ARemoteCommandForAnIdThatNamesNoRegisteredDeviceWritesNothing) {
    auto a = makeMac();
    a->manager->statusSave().syncState(values(50));
    settle();
    const int modifies = a->script->modifies;
    for (const QString& target : {QStringLiteral("REGISTRY"), QStringLiteral("../../x"), QString(),
                                  QStringLiteral("6F1C2D3E-0000-4A4A-8B8B-0123456789AB")}) {
        RemoteCommand command;
        command.limit = 70;
        command.targetDeviceID = target;
        std::optional<std::optional<QString>> answer;
        a->manager->remoteControl().syncRemoteControl(
            command, [&](std::optional<QString> notDelivered) { answer = notDelivered; });
        settle();
        ASSERT_TRUE(answer) << target.toStdString();
        EXPECT_TRUE(*answer) << target.toStdString();
    }
    EXPECT_EQ(a->script->modifies, modifies);
    const auto registry = inspector()->fetch(RecordID{status::kZoneName, status::kRegistryName});
    EXPECT_EQ(registry.value().stringListValue(status::kRegistryKey), QStringList{a->manager->currentDeviceID()});
}

TEST_P(CloudKitManagerTest, ARemoteCommandInAMissingZoneIsSavedAgainAfterTheZoneIsMade) {
    auto a = makeMac();
    a->script->failNextModify = Error{ErrorCode::ZoneNotFound, QStringLiteral("zone not found"), {}};
    std::optional<std::optional<QString>> answer;
    a->manager->remoteControl().syncRemoteControl(RemoteCommand{.limit = 72},
                                                  [&](std::optional<QString> notDelivered) { answer = notDelivered; });
    settle();
    EXPECT_FALSE(answer) << "waits 3 s before the second save";
    scheduler.advance(std::chrono::seconds(3));
    settle();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    EXPECT_EQ(statusRecord(a->manager->currentDeviceID())->doubleValue(QStringLiteral("requestedChargeLimit")), 72);

    // A permission failure is not retried, and says why.
    a->script->failNextModify = Error{ErrorCode::PermissionFailure, QStringLiteral("not allowed"), {}};
    answer.reset();
    a->manager->remoteControl().syncRemoteControl(RemoteCommand{.limit = 73},
                                                  [&](std::optional<QString> notDelivered) { answer = notDelivered; });
    settle();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, QStringLiteral("not allowed"));
}

TEST(CloudKitManagerRemoteControl, DemoModeOrNoDatabaseWithoutAPeerIsNeverReportedDelivered) {
    platform::ManualScheduler scheduler;
    Database db(Backend::Sqlite);
    QTemporaryDir dir;
    Mac mac(scheduler, db, dir.path(), QVariantMap{}); // no entitlement: no database
    scheduler.runUntilIdle();
    struct Case {
        const char* what;
        bool demo;
        bool peer;
        bool delivered;
        bool offered;
    };
    for (const Case& c :
         {Case{"demo mode", true, true, false, false}, Case{"no database, no peer", false, false, false, true},
          Case{"no database, a peer", false, true, true, true}}) {
        mac.manager->remoteControl().setDemoMode(c.demo);
        mac.channel.hasPeer = c.peer;
        mac.channel.offered.clear();
        std::optional<std::optional<QString>> answer;
        mac.manager->remoteControl().syncRemoteControl(
            RemoteCommand{.limit = 70}, [&](std::optional<QString> notDelivered) { answer = notDelivered; });
        ASSERT_TRUE(answer) << c.what << ": answered at once";
        EXPECT_EQ(!answer->has_value(), c.delivered) << c.what;
        EXPECT_EQ(!mac.channel.offered.empty(), c.offered) << c.what;
    }
    std::optional<std::optional<SharedBatteryState>> latest;
    mac.manager->remoteControl().fetchLatestState(std::nullopt,
                                                  [&](std::optional<SharedBatteryState> state) { latest = state; });
    ASSERT_TRUE(latest);
    EXPECT_FALSE(*latest);
}

// The application quits while the manager's queue runs a call, with more queued behind it: taking
// the manager down waits for that call to end, the queued calls never run, and nothing of the
// manager runs afterwards, its answers included. Real threads, as at quit.
TEST(CloudKitManagerLifetime, DestroyingTheManagerWaitsForTheRunningCallAndDropsTheQueuedOnes) {
    platform::QtScheduler scheduler;
    Database db(Backend::Sqlite);
    QTemporaryDir dir;
    Mac mac(scheduler, db, dir.path());
    const auto spinUntil = [](const std::function<bool()>& done) {
        const QDeadlineTimer deadline(std::chrono::seconds(30));
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    };
    // The start's calls (the zone, the account, the push subscription, the prune) have all ended
    // once the prune, the last of them, has reported.
    ASSERT_TRUE(spinUntil([&] { return mac.manager->ckDiagnostics().startsWith(QStringLiteral("PRUNE")); }))
        << mac.manager->ckDiagnostics().toStdString();

    // The next save holds its call on the queue until the test lets it go.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    mac.script->beforeModify = [&entered, released] {
        entered.set_value();
        released.wait();
    };
    const int modifiesBefore = mac.script->modifies;
    mac.manager->sharedKey().saveUserProfile(QStringLiteral("running"), QStringLiteral("Ada"));
    mac.manager->sharedKey().saveUserProfile(QStringLiteral("queued"), QStringLiteral("Bea"));
    bool answered = false;
    mac.manager->sharedKey().fetchUserProfile(QStringLiteral("answered"),
                                              [&answered](std::optional<QString>) { answered = true; });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    // Let go a moment after the manager starts going, so that its destructor finds the call running.
    std::thread releaser([&release] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        release.set_value();
    });
    mac.manager.reset();
    // The running call ended before the destructor returned: it had been let go, and its profile is saved.
    EXPECT_EQ(released.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto store = db.open(Database::alice()).value();
    EXPECT_TRUE(
        store->fetch(RecordID{QString(platform::cloud::kDefaultZone), QStringLiteral("UserProfile_running")}).ok());
    releaser.join();
    EXPECT_EQ(mac.script->modifies, modifiesBefore + 1);
    EXPECT_EQ(mac.script->fetchesOf(QStringLiteral("UserProfile_queued")), 0);
    EXPECT_EQ(mac.script->fetchesOf(QStringLiteral("UserProfile_answered")), 0);

    // What the running call posted back finds no manager, and nothing else comes.
    bool later = false;
    scheduler.postAfter(platform::milliseconds(100), [&later] { later = true; });
    ASSERT_TRUE(spinUntil([&later] { return later; }));
    EXPECT_FALSE(answered);
    EXPECT_EQ(mac.script->modifies, modifiesBefore + 1);
    EXPECT_EQ(mac.script->fetchesOf(QStringLiteral("UserProfile_queued")), 0);
    EXPECT_FALSE(
        store->fetch(RecordID{QString(platform::cloud::kDefaultZone), QStringLiteral("UserProfile_queued")}).ok());
}

INSTANTIATE_TEST_SUITE_P(Backends, CloudKitManagerTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) { return storetest::name(info.param).toStdString(); });

} // namespace

namespace {

using SyncState = CloudSyncStatus::State;

} // namespace

// The status the ecosystem page shows follows what the sync does: off without the entitlement,
// failing with the save's reason while this Mac's status does not save, active again after a save.
TEST_P(CloudKitManagerTest, TheSyncStatusSaysWhatTheSyncDoesAndWhy) {
    auto unentitled = makeMac(QVariantMap{});
    EXPECT_EQ(unentitled->manager->account().syncStatus().state, SyncState::off);
    EXPECT_FALSE(unentitled->manager->account().syncStatus().reason.isEmpty());

    auto mac = makeMac();
    EXPECT_EQ(mac->manager->account().syncStatus(), CloudSyncStatus{});
    int announced = 0;
    QObject::connect(&mac->manager->account(), &devicesync::CloudAccountStatus::syncStatusChanged,
                     [&] { ++announced; });
    mac->script->failNextModify = Error{ErrorCode::PermissionFailure, QStringLiteral("not allowed"), {}};
    mac->manager->statusSave().syncState(values(50));
    settle();
    EXPECT_EQ(mac->manager->account().syncStatus(),
              (CloudSyncStatus{SyncState::failing, QStringLiteral("not allowed")}));
    mac->manager->statusSave().syncState(values(51));
    scheduler.advance(platform::seconds(5.0)); // the pause after the failed save
    settle();
    EXPECT_EQ(mac->manager->account().syncStatus(), CloudSyncStatus{});
    EXPECT_EQ(announced, 2);
}

// A group goes only into the record of a device the registry lists: never into the registry's own
// record, a record named by something that is no device id, or a record of its own making; and a
// save that fails says why.
TEST_P(CloudKitManagerTest, AGroupIsSavedOnlyIntoARegisteredDevicesRecordAndAFailureSaysWhy) {
    auto a = makeMac();
    auto b = makeMac();
    b->manager->statusSave().syncState(values(64));
    settle();
    const QString idB = b->manager->currentDeviceID();
    const auto save = [&](const QString& deviceID, std::optional<QString> group) {
        std::optional<std::optional<QString>> answer;
        a->manager->fleet().saveFleetGroup(deviceID, group,
                                           [&](std::optional<QString> notSaved) { answer = notSaved; });
        settle();
        EXPECT_TRUE(answer) << deviceID.toStdString();
        return answer.value_or(QStringLiteral("no answer"));
    };

    EXPECT_EQ(save(idB, QStringLiteral("Work")), std::nullopt);
    EXPECT_EQ(statusRecord(idB)->stringValue(status::keys::fleetGroup), QStringLiteral("Work"));
    EXPECT_EQ(statusRecord(idB)->doubleValue(QStringLiteral("percentage")), 64) << "B's own keys stay";
    EXPECT_EQ(save(idB, QString()), std::nullopt);
    EXPECT_FALSE(statusRecord(idB)->value(status::keys::fleetGroup));

    const int modifies = a->script->modifies;
    const QString unregistered = QStringLiteral("6F1C2D3E-0000-4A4A-8B8B-0123456789AB");
    for (const QString& target : {QStringLiteral("REGISTRY"), QStringLiteral("../../x"), QString(), unregistered})
        EXPECT_TRUE(save(target, QStringLiteral("Home"))) << target.toStdString();
    EXPECT_EQ(a->script->modifies, modifies);
    EXPECT_FALSE(statusRecord(unregistered));
    EXPECT_FALSE(
        inspector()->fetch(RecordID{status::kZoneName, status::kRegistryName}).value().value(status::keys::fleetGroup));

    a->script->failNextModify = Error{ErrorCode::PermissionFailure, QStringLiteral("not allowed"), {}};
    EXPECT_EQ(save(idB, QStringLiteral("Home")), QStringLiteral("not allowed"));
    EXPECT_FALSE(statusRecord(idB)->value(status::keys::fleetGroup));
}
