#include "BrenmoralixDaemon/adapters/NativeChargeLimitManager.h"
#include "BrenmoralixDaemon/service/BrenmoralixDaemon.h"
#include "BrenmoralixDaemon/telemetry/PowerDrainMonitor.h"
#include "platform/fswatch/FolderWatch.h"
#include "platform/power/MachinePower.h"
#include "platform/prefs/MemoryPreferences.h"
#include "platform/sysinfo/ProfileSystemInfo.h"
#include "tests/daemon/NoticeHandlers.h"
#include "tests/daemon/SimulatedMacFixture.h"
#include "tests/daemon/native/SimulatedTools.h"
#include "tests/support/TestRoot.h"

#include <gtest/gtest.h>

#include <QFile>

// The service's macOS-limit component and enforcement tick, built as the service builds them, on
// an Apple-silicon Mac with macOS 26.4 in this process (its pmset and defaults included), on the
// manual clock.

namespace {

using platform::seconds;

class RecordingNotices final : public ServiceNotices {
public:
    int weeklyReportOffers = 0;
    std::optional<notice::WeeklyReport> lastWeeklyReport;
    QStringList drainNotices;
    void send(const Notice& raised) override {
        onNotice(
            raised,
            [&](const notice::WeeklyReport& n) {
                ++weeklyReportOffers;
                lastWeeklyReport = n;
            },
            [&](const notice::ExcessiveDrain& n) {
                drainNotices << QStringLiteral("excessive %1 %2").arg(n.watts).arg(n.topProcess);
            });
    }
};

// One sample, counting its reads.
class CountingHistory final : public BatteryHistory {
public:
    mutable int reads = 0;
    std::vector<KXHistorySnapshot> getHistory() const override {
        ++reads;
        return {KXHistorySnapshot{}};
    }
};

class NativeLimitServiceTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Scheduler::setShared(&scheduler); }
    void TearDown() override {
        service.reset();
        scheduler.runUntilIdle();
        platform::Scheduler::setShared(nullptr);
    }

    BrenmoralixDaemon& start(const char* profile = "apple-silicon") {
        machine = std::make_unique<InProcessMac>(scheduler, QString::fromLatin1(profile));
        const auto& p = machine->mac.profile();
        platform::MachineProfile system;
        system.appleSiliconFlag = p.arm64 ? std::optional<std::int64_t>(*p.arm64) : std::nullopt;
        system.operatingSystemVersion = {p.osMajor, p.osMinor, p.osPatch};
        machine->mac.setUsersFolder(root.filePath("Users"));
        runner = std::make_shared<SimulatedToolRunner>(machine->mac);

        DaemonEnvironment e;
        e.scheduler = &scheduler;
        e.preferences = preferences;
        e.systemInfo = std::make_shared<platform::ProfileSystemInfo>(system);
        e.processRunner = runner;
        InProcessMac* mac = machine.get();
        e.makeSmcClient = [mac] { return mac->makeSmcClient(); };
        e.systemPower = machine->makeSystemPower();
        e.notices = notices;
        e.history = history;
        e.distributedNotifications =
            std::make_shared<platform::power::MachineDistributedNotifications>(machine->channel);
        e.consoleUser = std::make_shared<platform::power::MachineConsoleUser>(machine->channel);
        e.folderWatch = folder;
        provider = std::make_shared<PmsetProvider>(scheduler, runner, e.consoleUser, [](const QString&) {});
        e.nativeLimitProvider = provider;
        e.powerDrainMonitor = std::make_shared<PowerDrainMonitor>(scheduler, [](const QString&) {});
        e.socketDir = root.filePath(QStringLiteral("run"));
        service = BrenmoralixDaemon::create(std::move(e));
        service->start();
        scheduler.runUntilIdle();
        return *service;
    }

    ServiceComponents& components() { return service->components(); }
    void reading(double percentage, bool charging, const QString& source, double batteryWatts = 0) {
        ReadingUpdate update;
        update.percentage = percentage;
        update.isCharging = charging;
        update.powerSource = source;
        update.batteryWatts = batteryWatts;
        components().charge().updateInternalState(update);
        scheduler.runUntilIdle();
    }
    void advance(double s) { scheduler.advance(seconds(s)); }
    QString log() const {
        QFile file(ServiceLog::defaultDirectory() + QStringLiteral("/daemon.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QByteArray key(const char* name) const { return machine->key(name); }

    testsupport::TestRoot root;
    platform::ManualScheduler scheduler;
    std::unique_ptr<InProcessMac> machine;
    std::shared_ptr<SimulatedToolRunner> runner;
    std::shared_ptr<PmsetProvider> provider;
    std::shared_ptr<platform::MemoryPreferences> preferences = std::make_shared<platform::MemoryPreferences>();
    std::shared_ptr<RecordingNotices> notices = std::make_shared<RecordingNotices>();
    std::shared_ptr<CountingHistory> history = std::make_shared<CountingHistory>();
    std::shared_ptr<platform::ManualFolderWatch> folder = std::make_shared<platform::ManualFolderWatch>();
    std::shared_ptr<BrenmoralixDaemon> service;
};

// --- adoption ------------------------------------------------------------------------------------

TEST_F(NativeLimitServiceTest, AdoptsTheBatterySettingsLimitAndPutsItOnTheSmc) {
    preferences->setBool(NativeLimitObserver::kForceSmartSystemModeKey, true);
    start();
    EXPECT_EQ(folder->watchedPath(), root.filePath("Users/alex/Library/Preferences"));
    advance(6); // outside the window of the start-up write
    ASSERT_TRUE(machine->mac.setBatterySettingsLimit(85));
    scheduler.runUntilIdle();
    EXPECT_TRUE(log().contains("[SMART SYS] External limit 85%. Adopting."));
    EXPECT_EQ(components().settings()->customChargeLimit, 85);
    const KXBatteryState& record = components().charge().record();
    EXPECT_EQ(record.customChargeLimit, 85);
    EXPECT_EQ(record.nativeChargeLimit, 85);
    EXPECT_EQ(key("BCLM"), QByteArray(1, char(85)));
    EXPECT_EQ(key("CHLS"), QByteArray(1, char(85)));
    EXPECT_EQ(preferences->doubleValue(settings::kChargeLimitKey), 85) << "the adopted limit is the user's";

    // Outside 80...100 (only pmset can set it there) nothing is adopted.
    ASSERT_TRUE(machine->mac.setNativeLimit(75));
    advance(10);
    EXPECT_EQ(components().settings()->customChargeLimit, 85);
}

TEST_F(NativeLimitServiceTest, WithoutTheForcePreferenceTheUsersChoiceIsNotAdopted) {
    start();
    ASSERT_TRUE(machine->mac.setBatterySettingsLimit(85));
    folder->signalChange();
    advance(30);
    EXPECT_EQ(components().settings()->customChargeLimit, 80);
    EXPECT_FALSE(log().contains("Adopting"));
}

// --- precision hold ------------------------------------------------------------------------------

TEST_F(NativeLimitServiceTest, PrecisionHoldHoldsThroughChlsAndGivesBackWithACooldown) {
    start();
    reading(83, true, "AC");
    components().nativeLimit().activatePrecisionHold();
    scheduler.runUntilIdle();
    EXPECT_TRUE(components().nativeLimit().hold().isActive);
    EXPECT_EQ(key("CHLS"), QByteArray(1, char(80))); // no native limit cached: the user's limit
    EXPECT_TRUE(log().contains("[PRECISION HOLD] Activated via CHLS: 80%"));
    EXPECT_FALSE(machine->mac.optimizedBatteryCharging());
    EXPECT_TRUE(components().charge().record().isPrecisionHoldActive);

    advance(60); // past the battlimit cache
    ASSERT_TRUE(machine->mac.setBatterySettingsLimit(90));
    components().nativeLimit().deactivatePrecisionHold();
    const platform::MonotonicTime released = scheduler.monotonicNow();
    scheduler.runUntilIdle();
    const PrecisionHoldState& hold = components().nativeLimit().hold();
    EXPECT_FALSE(hold.isActive);
    EXPECT_EQ(hold.cooldownEnd, released + seconds(60));
    // CHLS went to macOS's limit; the decision that follows puts the user's limit back on it.
    EXPECT_TRUE(log().contains("[PRECISION HOLD] Deactivated (CHLS) — cooldown 60s, native limit 90%"));
    EXPECT_FALSE(components().charge().record().isPrecisionHoldActive);
}

// A hold whose CHLS write fails ends at once and the charge is held back the ordinary way.
TEST_F(NativeLimitServiceTest, AHoldWhoseChlsWriteFailsFallsBackToInhibitingCharge) {
    start();
    reading(83, true, "AC");
    machine->mac.setSmcKeyMissing("CHLS", true);
    components().nativeLimit().activatePrecisionHold();
    scheduler.runUntilIdle();
    EXPECT_TRUE(log().contains("[PRECISION HOLD] ERROR: CHLS write failed: "));
    EXPECT_FALSE(components().nativeLimit().hold().isActive);
    EXPECT_EQ(key("CHTE").left(1), QByteArray(1, char(1)));
    EXPECT_FALSE(components().charge().record().isPrecisionHoldActive);
}

TEST_F(NativeLimitServiceTest, WithoutChlsTheHoldInhibitsAndEndsWithAFactoryBclm) {
    start("apple-silicon-sonoma");
    reading(83, true, "AC");
    components().nativeLimit().activatePrecisionHold();
    scheduler.runUntilIdle();
    EXPECT_TRUE(log().contains("[PRECISION HOLD] Activated — native limit 0%, actual 83%"));
    EXPECT_TRUE(machine->mac.stateJson()["battery"].toObject()["chargeInhibited"].toBool());
    components().nativeLimit().deactivatePrecisionHold();
    scheduler.runUntilIdle();
    // pmset reports no limit and none is cached: the factory 100.
    EXPECT_TRUE(log().contains("[PRECISION HOLD] Deactivated — cooldown 60s, native limit 100%"));
}

// --- macOS's overrides ---------------------------------------------------------------------------

TEST_F(NativeLimitServiceTest, OverridesMacOSTurnsBackOnAreSwitchedOffAndTheDecisionReapplied) {
    start();
    EXPECT_FALSE(machine->mac.optimizedBatteryCharging()) << "switched off at start";
    reading(79, false, "AC");
    machine->mac.setOptimizedBatteryCharging(true);
    components().nativeLimit().reCheckHardwareOverrides();
    scheduler.runUntilIdle();
    EXPECT_FALSE(machine->mac.optimizedBatteryCharging());
    EXPECT_TRUE(log().contains("[ENFORCE] OBC was re-enabled by macOS. Disabling again."));
    EXPECT_TRUE(log().contains("[ENFORCE] Re-applying SMC actuation after powerd override (shouldCharge: true)"));
}

// --- the enforcement tick ------------------------------------------------------------------------

TEST_F(NativeLimitServiceTest, TheFirstTickComesAMinuteAfterStartAndDecidesOffersAndChecks) {
    start();
    EXPECT_TRUE(log().contains("[ENFORCE] 60s enforcement timer started."));
    advance(59);
    EXPECT_EQ(notices->weeklyReportOffers, 0);
    machine->mac.setOptimizedBatteryCharging(true);
    advance(1);
    EXPECT_EQ(notices->weeklyReportOffers, 1);
    EXPECT_FALSE(machine->mac.optimizedBatteryCharging()) << "the override re-check";
    advance(60);
    EXPECT_EQ(notices->weeklyReportOffers, 2);
}

// The report is offered every minute but goes out once a week: the tick leaves reading the history
// to the report's gates.
TEST_F(NativeLimitServiceTest, TheTickOffersTheWeeklyReportWithoutReadingTheHistory) {
    start();
    advance(60);
    ASSERT_EQ(notices->weeklyReportOffers, 1);
    EXPECT_EQ(history->reads, 0);
    EXPECT_EQ(notices->lastWeeklyReport->history().size(), 1);
    EXPECT_EQ(history->reads, 1);
}

TEST_F(NativeLimitServiceTest, TheTickCarriesTheDrainReportOnBatteryOnly) {
    start();
    std::uint32_t id = 0;
    machine->mac.createAssertion(0, "PreventUserIdleSystemSleep", "Meeting", 255, id,
                                 platform::simmac::ClientInfo{4242, "zoom.us"});
    reading(70, false, "Battery", 25);
    advance(60);
    reading(69.5, false, "Battery", 25);
    const auto report = PowerDrainReport::fromJSON(components().charge().record().powerDrainJSON);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->sleepPreventionCount, 1);
    EXPECT_EQ(notices->drainNotices, QStringList{"excessive 25 zoom.us"});
    reading(69.5, false, "AC");
    advance(60);
    reading(69.5, false, "AC");
    EXPECT_TRUE(components().charge().record().powerDrainJSON.isEmpty());
}

struct PollCase {
    const char* name;
    bool topUp;
    bool forceSmartSystem;
    bool reapplied;
    int held; // what BCLM holds after the tick (its decision writes the limit in force too)
};

class BclmPoll : public NativeLimitServiceTest, public ::testing::WithParamInterface<PollCase> {};

// Someone else writes BCLM: the tick puts the limit in force back, compared with what the SMC
// should hold now (a top-up holds 100), and not on macOS's own limit as the primary control.
TEST_P(BclmPoll, ReappliesTheLimitInForce) {
    if (GetParam().forceSmartSystem)
        preferences->setBool(NativeLimitObserver::kForceSmartSystemModeKey, true);
    start();
    reading(70, true, "AC");
    if (GetParam().topUp) {
        components().settings().amend([](ChargeSettings& next) { next.isTemporaryOverride = true; });
        components().charge().syncBCLMToHardware();
        scheduler.runUntilIdle();
    }
    ASSERT_TRUE(machine->mac.setSmcValue("BCLM", QByteArray(1, char(60))));
    advance(60);
    EXPECT_EQ(log().contains("[BCLM POLL] External mismatch: SMC has 60%"), GetParam().reapplied);
    EXPECT_EQ(key("BCLM"), QByteArray(1, char(GetParam().held)));
}

INSTANTIATE_TEST_SUITE_P(Strategies, BclmPoll,
                         ::testing::Values(PollCase{"Hardware", false, false, true, 80},
                                           PollCase{"TopUp", true, false, true, 100},
                                           PollCase{"SmartSystem", false, true, false, 80}),
                         [](const ::testing::TestParamInfo<PollCase>& info) { return info.param.name; });

// A battery held at its limit actuates nothing, so a CHLS that someone else changed comes back
// with the tick's read-back, as BCLM does.
TEST_F(NativeLimitServiceTest, TheTickPutsBackACHLSChangedUnderAHeldBattery) {
    start();
    reading(80, false, "AC");
    advance(60);
    ASSERT_EQ(key("CHLS"), QByteArray(1, char(80)));
    ASSERT_TRUE(machine->mac.setSmcValue("CHLS", QByteArray(1, char(100))));
    reading(80, false, "AC");
    EXPECT_EQ(key("CHLS"), QByteArray(1, char(100))) << "the held battery's pass writes nothing";
    advance(60);
    EXPECT_TRUE(log().contains("[CHLS POLL] External mismatch: SMC has 100% vs expected 80%. Re-applying."));
    EXPECT_EQ(key("CHLS"), QByteArray(1, char(80)));
    EXPECT_FALSE(log().contains("[BCLM POLL]"));
}

TEST_F(NativeLimitServiceTest, ATopUpLiftsTheLimitMirroredIntoMacOS) {
    start();
    reading(85, false, "AC");
    // A new limit as settings ingestion applies it: mirrored into macOS's limit first.
    components().settings().amend([](ChargeSettings& next) { next.customChargeLimit = 90; });
    provider->writeLimit(90);
    components().charge().syncBCLMToHardware();
    components().settings().amend([](ChargeSettings& next) { next.isTemporaryOverride = true; });
    components().charge().syncBCLMToHardware();
    scheduler.runUntilIdle();
    EXPECT_EQ(machine->mac.nativeLimit().limit, 100);
    components().settings().amend([](ChargeSettings& next) { next.isTemporaryOverride = false; });
    components().charge().syncBCLMToHardware();
    scheduler.runUntilIdle();
    EXPECT_EQ(machine->mac.nativeLimit().limit, 90);
}

// --- shutdown ------------------------------------------------------------------------------------

TEST_F(NativeLimitServiceTest, ShutdownGivesBackMacOSsSettingsAndTheFactoryKeys) {
    start();
    provider->writeLimit(80); // as settings ingestion mirrors the user's limit
    ASSERT_EQ(machine->mac.nativeLimit().limit, 80);
    ASSERT_FALSE(machine->mac.optimizedBatteryCharging());
    EXPECT_EQ(service->terminate(), 0);
    EXPECT_FALSE(machine->mac.optimizedBatteryCharging()) << "only the service's removal gives it back";
    EXPECT_FALSE(log().contains("[LIMIT] OBC restore"));
    EXPECT_EQ(machine->mac.nativeLimit().limit, 100);
    EXPECT_EQ(key("BCLM"), QByteArray(1, char(100)));
    EXPECT_EQ(key("CHLS"), QByteArray(1, char(100)));
    EXPECT_EQ(key("CHTE"), QByteArray(4, 0));
}

} // namespace
