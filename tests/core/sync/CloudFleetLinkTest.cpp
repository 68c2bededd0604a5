#include "core/sync/CloudFleetLink.h"
#include "core/model/BatteryModel.h"
#include "core/model/FleetState.h"
#include "core/sync/DeviceStatusRecord.h"
#include "platform/calendar/MemoryEventStore.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/keychain/FileKeychain.h"
#include "platform/prefs/MemoryPreferences.h"
#include "tests/core/model/ModelFakes.h"
#include "tests/platform/cloud/StoreBackends.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace modeltest;
using storetest::Backend;
using storetest::Database;

namespace {

const QVariantMap kLinkEntitlements{{QStringLiteral("com.apple.developer.icloud-container-identifiers"),
                                     QStringList{QStringLiteral("iCloud.app.brenmoralix")}}};

// One Mac: its model, its cloud manager on the shared database, and the link between them.
struct LinkedMac {
    LinkedMac(platform::ManualScheduler& clock, const Database& db, const QString& folder)
        : keychain(folder + QStringLiteral("/keychain.json")), link(std::make_shared<CloudFleetLink>(clock)) {
        CloudKitManager::Collaborators c;
        c.scheduler = &clock;
        c.defaults = preferences;
        c.keychain = &keychain;
        c.entitlements = [] { return std::optional<QVariantMap>(kLinkEntitlements); };
        const auto settings = db.settings(Database::alice());
        c.openStore = [settings] { return platform::cloud::openStore(settings); };
        c.hostName = [] { return std::nullopt; };
        c.links.fleet = link.get();
        manager = std::make_unique<CloudKitManager>(std::move(c));
        link->attach(*manager);
        auto ownedReader = std::make_unique<FakeBatteryReader>();
        reader = ownedReader.get();
        model = std::make_unique<BatteryModel>(
            std::make_unique<FakeDaemonClient>(), std::move(ownedReader),
            BatteryModelCollaborators{&clock, preferences, std::make_shared<RecordingReminders>(),
                                      std::make_shared<RecordingNotices>(), link,
                                      std::make_shared<platform::calendar::MemoryEventStore>()});
    }

    std::shared_ptr<platform::MemoryPreferences> preferences = std::make_shared<platform::MemoryPreferences>();
    platform::keychain::FileKeychain keychain;
    std::shared_ptr<CloudFleetLink> link;
    std::unique_ptr<CloudKitManager> manager;
    FakeBatteryReader* reader = nullptr;
    std::unique_ptr<BatteryModel> model;
};

TEST(CloudFleetLink, EachMacSeesTheOtherOnTheSyncCycle) {
    platform::ManualScheduler clock;
    Database db(Backend::Sqlite);
    QTemporaryDir dir;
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

// A Mac whose status does not change saves it again only once a minute; a change goes out at the
// next cycle.
TEST(CloudFleetLink, AnUnchangedStatusIsSavedOnceAMinuteAndAChangeAtTheNextCycle) {
    platform::ManualScheduler clock;
    Database db(Backend::Sqlite);
    QTemporaryDir dir;
    LinkedMac a(clock, db, dir.filePath(QStringLiteral("a")));
    auto store = db.open(Database::alice()).value();
    const platform::cloud::RecordID record{devicesync::status::kZoneName,
                                           devicesync::status::recordName(a.manager->currentDeviceID())};
    const auto saved = [&] {
        clock.runUntilIdle();
        auto fetched = store->fetch(record);
        return fetched.ok() ? std::make_pair(fetched.value().changeTag(),
                                             fetched.value().doubleValue(devicesync::status::keys::percentage))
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

} // namespace
