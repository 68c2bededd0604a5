/*
 * Runs the binding between the ecosystem page, its grid and the application's model, with
 * in-memory or fake parts in place of the daemon, the battery, the preferences and the calendar.
 * The tests push from both ends: they change the model and read the inputs of the page and grid,
 * or emit the signals of the page and grid and read the model and the cloud manager. Both ends
 * meet only through the binding the fixture builds last. Work queued on the shared manual clock
 * runs when a test drains it.
 */
#include "Brenmoralix/pages/insight/EcosystemBinding.h"
#include "Brenmoralix/pages/insight/EcosystemPageModel.h"

#include "tests/core/model/ModelFakes.h"

#include "core/services/KeychainHelper.h"
#include "core/sync/AppleAuthManager.h"
#include "core/sync/CloudKitManager.h"
#include "platform/calendar/MemoryEventStore.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/keychain/FileKeychain.h"
#include "platform/net/NetworkSession.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace {

using namespace modeltest;

// The ecosystem page and its grid over the application's model, a signed-out account and a cloud
// manager without the entitlement, on a manual clock.
class EcosystemBindingTest : public ::testing::Test {
protected:
    // The members declared below already exist when this body runs, so the page and grid can be
    // passed by reference. The binding dereferences the model, account manager and cloud manager,
    // so those three must be made before it.
    EcosystemBindingTest() {
        CloudKitManager::Collaborators collaborators;
        collaborators.scheduler = &clock;
        // The cloud manager gets a preference store of its own, so what the tests read from the
        // fixture's preferences was not written through this one.
        collaborators.defaults = std::make_shared<platform::MemoryPreferences>();
        collaborators.keychain = &fileKeychain;
        collaborators.entitlements = [] { return std::optional<QVariantMap>(); };
        collaborators.hostName = [] { return std::optional<QString>(QStringLiteral("Ada’s Mac")); };
        cloud = std::make_unique<CloudKitManager>(std::move(collaborators));
        auth = std::make_unique<AppleAuthManager>(
            AppleAuthManager::Configuration{},
            AppleAuthManager::Collaborators{&clock, &keychain, &session, [](const QUrl&) { return false; }, {}, {}});
        model = std::make_unique<BatteryModel>(
            std::make_unique<FakeDaemonClient>(), std::make_unique<FakeBatteryReader>(),
            BatteryModelCollaborators{&clock, preferences, std::make_shared<RecordingReminders>(),
                                      std::make_shared<RecordingNotices>(), std::make_shared<RecordingFleet>(),
                                      std::make_shared<platform::calendar::MemoryEventStore>()});
        binding = std::make_unique<EcosystemBinding>(*model, *auth, *cloud, QStringLiteral("Ada’s Mac"), page, grid);
        // Runs what the constructors queued, so each test starts from a settled state.
        clock.runUntilIdle();
    }

    // Declared before the keychain, whose path comes from it, and so destroyed after it.
    QTemporaryDir dir;
    platform::ManualScheduler clock;
    platform::keychain::FileKeychain fileKeychain{dir.filePath(QStringLiteral("keychain.json"))};
    KeychainHelper keychain{fileKeychain};
    platform::net::NetworkSession session;
    // Shared with the model, and kept here so a test can look at what was stored.
    std::shared_ptr<platform::MemoryPreferences> preferences = std::make_shared<platform::MemoryPreferences>();
    std::unique_ptr<CloudKitManager> cloud;
    std::unique_ptr<AppleAuthManager> auth;
    std::unique_ptr<BatteryModel> model;
    AccountPageModel account;
    FleetGridModel grid{{}};
    EcosystemPageModel page{account, grid};
    // Declared last so that it is destroyed first, while the objects it was given by reference are
    // still alive.
    std::unique_ptr<EcosystemBinding> binding;
};

TEST_F(EcosystemBindingTest, ThePagesFollowTheModelTheAccountAndTheCloudAndHandTheirActionsBack) {
    EXPECT_FALSE(page.inputs().isSignedIn);
    EXPECT_EQ(page.inputs().sync.state, CloudSyncStatus::State::off);
    EXPECT_EQ(page.statusText(), QStringLiteral("CloudKit Sync Off"));

    // This Mac's card reads the model; the fleet's entry with this Mac's id is not another device.
    model->live()->setPercentage(64);
    model->live()->setChargingState(ChargingState::charging);
    model->settings()->setCustomChargeLimit(75);
    EXPECT_EQ(grid.inputs().percentage, 64);
    EXPECT_TRUE(grid.inputs().charging);
    EXPECT_EQ(grid.thisMac().value(QStringLiteral("limitText")).toString(), QStringLiteral("Limit 75%"));
    const QString studioID = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000002");
    SharedBatteryState mine;
    // The id matches this Mac and the name does not, so only a comparison by id can drop this
    // entry.
    mine.deviceID = cloud->currentDeviceID();
    mine.deviceName = QStringLiteral("Another name");
    mine.platform = QStringLiteral("macOS");
    SharedBatteryState studio = mine;
    studio.deviceID = studioID;
    studio.deviceName = QStringLiteral("Studio");
    model->fleet()->setFleetStates({mine, studio});
    const QList<QVariantMap>& cards = grid.ungroupedCards()->rows();
    // An assertion that stops the test, because the next check reads the first card. Two states go
    // in and one card comes out.
    ASSERT_EQ(cards.size(), 1);
    EXPECT_EQ(cards[0].value(QStringLiteral("device")).toMap().value(QStringLiteral("name")).toString(),
              QStringLiteral("Studio"));

    // A saved group is the model's at once.
    emit grid.groupSaved(studioID, QStringLiteral("Work"));
    // Index 1 is the Studio: the model's list still holds this Mac's entry at index 0, which the
    // grid leaves out.
    EXPECT_EQ(model->fleet()->fleetStates()[1].fleetGroup, QStringLiteral("Work"));
    EXPECT_EQ(grid.groups()->count(), 1);

    // The page's actions reach the cloud manager: this Mac's status (skipped here, without a
    // database) and the diagnostics, whose report the page then shows.
    emit page.syncRequested();
    // Read without draining the clock, so the skip must be noted while the signal is being
    // handled.
    EXPECT_EQ(cloud->ckDiagnostics(), QStringLiteral("SYNC: SKIP no database"));
    page.runDiagnostics();
    // The report is read only after the queued work has run.
    clock.runUntilIdle();
    EXPECT_TRUE(page.diagnosticReport().startsWith(QStringLiteral("=== Brenmoralix Sync Diagnostics (macOS) ===")));
    EXPECT_EQ(page.diagnosticReport(), cloud->diagnosticReport());
}

// The nearby channels' switches: on at first, the page's edit reaches the model's stored setting, and
// the model's value reaches the page.
TEST_F(EcosystemBindingTest, TheNearbySwitchesReachTheModelAndComeBack) {
    EXPECT_TRUE(page.inputs().localNetworkSync);
    EXPECT_TRUE(page.inputs().bluetoothSync);
    emit page.localNetworkSyncEdited(false);
    EXPECT_FALSE(model->settings()->localNetworkSyncEnabled());
    EXPECT_FALSE(page.inputs().localNetworkSync);
    // Reads the store itself, which shows the edit was written there and not just held by the
    // settings object.
    EXPECT_EQ(preferences->boolValue(ModelSettings::kLocalNetworkSyncKey), false);
    emit page.bluetoothSyncEdited(false);
    EXPECT_FALSE(model->settings()->bluetoothSyncEnabled());
    EXPECT_FALSE(page.inputs().bluetoothSync);
    // The opposite direction: the model changes with no edit on the page, which must go from off
    // back to on.
    model->settings()->setBluetoothSyncEnabled(true);
    EXPECT_TRUE(page.inputs().bluetoothSync);
}

} // namespace
