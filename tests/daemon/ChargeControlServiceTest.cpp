#include "BrenmoralixDaemon/control/ChargePolicy.h"
#include "BrenmoralixDaemon/control/NativeLimitObserver.h"
#include "BrenmoralixDaemon/telemetry/BatteryIntelligenceEngine.h"
#include "tests/daemon/InProcessServiceFixture.h"
#include "tests/daemon/NoticeHandlers.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

using in_process_service::settingsRecord;

class RecordingNotices final : public ServiceNotices {
public:
    QStringList sent;
    void send(const Notice& raised) override {
        onNotice(
            raised, [&](const notice::ChargingPaused&) { sent << QStringLiteral("paused"); },
            [&](const notice::ChargingResumed&) { sent << QStringLiteral("resumed"); },
            [&](const notice::OverrideComplete&) { sent << QStringLiteral("overrideComplete"); },
            [&](const notice::DischargeComplete& n) {
                sent << QStringLiteral("dischargeComplete %1").arg(n.targetPercentage);
            },
            [&](const notice::PowerSource& n) { sent << QStringLiteral("powerSource ") + n.to; },
            [&](const notice::CalibrationRecommended& n) {
                sent << (n.urgent ? QStringLiteral("urgent recommendation ") : QStringLiteral("recommendation ")) +
                            n.topReason;
            },
            [&](const notice::CalibrationOverrideAlert& n) { sent << QStringLiteral("overrideAlert %1").arg(n.limit); },
            [&](const notice::DischargeUnsupported&) { sent << QStringLiteral("dischargeUnsupported"); });
    }
};

// The service with its charge control, against an in-process simulated Mac on the manual clock.
class ChargeControlServiceTest : public in_process_service::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        machine.mac.setSpeed(3); // readings every 30 simulated seconds
    }
    void configure(DaemonEnvironment& e) override {
        e.notices = notices;
        e.processRunner = runner;
        if (readsSmartBattery) {
            e.smartBattery = std::make_shared<SmartBattery>(
                std::make_shared<platform::power::MachineBatteryRegistry>(machine.channel),
                std::make_shared<platform::power::MachinePowerSources>(machine.channel));
            e.insight = std::make_shared<BatteryIntelligenceEngine>(scheduler, *preferences, nullptr);
        }
    }

    std::shared_ptr<RecordingNotices> notices = std::make_shared<RecordingNotices>();
    std::shared_ptr<platform::FakeProcessRunner> runner = std::make_shared<platform::FakeProcessRunner>();
    // The smart battery's registry entry and the intelligence engine, for the calibration need.
    bool readsSmartBattery = false;
};

TEST_F(ChargeControlServiceTest, HoldsTheBatteryAtTheLimitAndFollowsNewSettings) {
    machine.mac.setChargePercent(70);
    machine.mac.setAdapterAttached(true);
    startService();

    ASSERT_TRUE(runUntil([&] { return inhibited(); }));
    EXPECT_GE(percent(), 80);
    EXPECT_LT(percent(), 81.5);
    EXPECT_EQ(service->components().charge().activeTier(), tier::kDefault);

    // Off mains the charge falls; back on mains below 78 charging resumes.
    machine.mac.setAdapterAttached(false);
    ASSERT_TRUE(runUntil([&] { return percent() < 77.5; }));
    machine.mac.setAdapterAttached(true);
    ASSERT_TRUE(runUntil([&] { return !inhibited(); }, 2));

    send(settingsRecord(90));
    EXPECT_EQ(machine.key("BCLM"), QByteArray(1, char(90)));
    EXPECT_EQ(machine.key("CHLS"), QByteArray(1, char(90)));
    ASSERT_TRUE(runUntil([&] { return inhibited(); }));
    EXPECT_GE(percent(), 90);
    EXPECT_LT(percent(), 91.5);

    scheduler.advance(platform::seconds(5));
    send(settingsRecord(90, true)); // top up once
    ASSERT_TRUE(runUntil([&] { return percent() >= 100; }));
    ASSERT_TRUE(runUntil([&] { return !service->components().settings()->isTemporaryOverride; }));
    EXPECT_TRUE(notices->sent.contains(QStringLiteral("overrideComplete")));
    EXPECT_TRUE(inhibited());
    EXPECT_EQ(machine.key("BCLM"), QByteArray(1, char(90)));
    // The record kept for the next start no longer asks for it: a restart holds the limit.
    const std::optional<DaemonSettings> kept =
        DaemonSettings::fromJson(preferences->stringValue(settings::kAcceptedRecordKey).value_or(QString()).toUtf8());
    ASSERT_TRUE(kept.has_value());
    EXPECT_FALSE(kept->isTemporaryOverride);
    EXPECT_EQ(kept->customChargeLimit, 90);
}

// The first reading says what is, not what changed; and a battery that still charges above the
// limit when the service starts (after a restart, its own factory reset at the previous stop) is
// no override by macOS. Nothing is decided before the first reading either.
TEST_F(ChargeControlServiceTest, StartingUpRaisesNoAlarms) {
    machine.mac.setChargePercent(85);
    machine.mac.setAdapterAttached(true);
    startService();
    ASSERT_TRUE(runUntil([&] { return inhibited(); }, 10));
    runUntil([] { return false; }, 6);
    // Stopping at the limit is announced as it should be; nothing else.
    EXPECT_EQ(notices->sent, QStringList{QStringLiteral("paused")}) << notices->sent.join(u',').toStdString();
    for (const QString& line : logLines()) {
        EXPECT_FALSE(line.startsWith(QStringLiteral("Hysteresis threshold"))) << line.toStdString();
        EXPECT_FALSE(line.startsWith(QStringLiteral("Skipping charge actuation"))) << line.toStdString();
        EXPECT_FALSE(line.startsWith(QStringLiteral("[OVERRIDE GUARD]"))) << line.toStdString();
    }

    // A real change is announced.
    machine.mac.setAdapterAttached(false);
    ASSERT_TRUE(runUntil([&] { return notices->sent.contains(QStringLiteral("powerSource Battery")); }, 3));
}

// "Pause charging during sleep": inhibited at the sleep notice, the sleep allowed once the inhibit
// is on the SMC, and no reading while asleep lets charging resume; wake hands back to the engine.
TEST_F(ChargeControlServiceTest, ChargingStaysPausedThroughSleepUntilWake) {
    machine.mac.setChargePercent(62);
    machine.mac.setAdapterAttached(true);
    startService();
    service->components().settings().amend([](ChargeSettings& next) { next.stopChargingOnSleep = true; });
    ASSERT_FALSE(inhibited());

    ASSERT_TRUE(machine.mac.requestSleep());
    scheduler.runUntilIdle();
    ASSERT_TRUE(machine.mac.isAsleep());
    EXPECT_TRUE(inhibited());
    const double asleepAt = percent();
    runUntil([] { return false; }, 30); // five minutes of readings while asleep
    EXPECT_TRUE(inhibited());
    EXPECT_EQ(percent(), asleepAt);

    ASSERT_TRUE(machine.mac.wake());
    scheduler.runUntilIdle();
    EXPECT_FALSE(inhibited()); // below the recharge point: the engine resumes charging
}

// The battery held at its limit is decided about on every reading, and the SMC is written when that
// changes something: a new decision, or a battery that shows the last one no longer holds.
TEST_F(ChargeControlServiceTest, AHeldBatteryIsWrittenAgainOnlyWhenItStopsHolding) {
    machine.mac.setChargePercent(79.5);
    machine.mac.setAdapterAttached(true);
    startService();
    ASSERT_TRUE(runUntil([&] { return inhibited(); }));
    runUntil([] { return false; }, 2); // the reading that shows the battery no longer charging
    machine.mac.clearSmcWriteLog();
    runner->clearRequests();

    runUntil([] { return false; }, 30); // five minutes of readings
    EXPECT_TRUE(inhibited());
    EXPECT_TRUE(machine.mac.smcWriteLog().isEmpty());
    // macOS's overrides are looked at once a minute by the enforcement tick, not after each reading.
    const auto overrideReads = [&] {
        const std::vector<platform::ProcessRequest> requests = runner->requests();
        return std::count_if(requests.begin(), requests.end(), [](const platform::ProcessRequest& request) {
            return request.arguments == QStringList{QStringLiteral("-g"), QStringLiteral("custom")};
        });
    };
    EXPECT_EQ(overrideReads(), 5);

    // The firmware goes back to its factory values: the battery charges again, which the next
    // readings show, and the decision is written again.
    ASSERT_TRUE(machine.mac.setSmcValue(QStringLiteral("BCLM"), QByteArray(1, char(100))));
    ASSERT_TRUE(machine.mac.setSmcValue(QStringLiteral("CHTE"), QByteArray(4, 0)));
    ASSERT_TRUE(runUntil([&] { return inhibited(); }, 3));
    EXPECT_EQ(machine.key("BCLM"), QByteArray(1, char(80)));
    EXPECT_LT(percent(), 81.5);
}

TEST_F(ChargeControlServiceTest, SurvivesExclusiveAccessWithTheBackOff) {
    machine.mac.setChargePercent(79.5);
    machine.mac.setAdapterAttached(true);
    startService();
    machine.mac.failNextSmcCallsWithExclusiveAccess(3);
    ASSERT_TRUE(runUntil([&] { return inhibited(); }, 200));
    const QStringList lines = logLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[HARDWARE] SMC exclusive access (attempt 1/6) — retrying in 0.20s")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[HARDWARE] SMC exclusive access (attempt 3/6) — retrying in 0.65s")));
    EXPECT_TRUE(
        lines.contains(QStringLiteral("[HARDWARE] SMC write OK (attempt 4) — chargeLimit: 80%, inhibit: true")));
}

} // namespace

namespace {

TEST_F(ChargeControlServiceTest, ManualToggleFlipsTheRecordAndTheEngineDecides) {
    machine.mac.setChargePercent(85);
    machine.mac.setAdapterAttached(true);
    startService();
    scheduler.advance(platform::seconds(10)); // a reading after the stop
    ASSERT_TRUE(inhibited());
    ASSERT_FALSE(service->components().charge().record().isCharging);

    std::optional<bool> reply;
    service->components().charge().toggleCharging([&](bool value) { reply = value; });
    scheduler.runUntilIdle();
    EXPECT_EQ(reply, true);
    EXPECT_TRUE(service->components().charge().record().isCharging);
    // Charging above the limit is not what the engine allows: it stops it again.
    EXPECT_TRUE(inhibited());
    const QStringList lines = logLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("Manual charging toggle: true")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Upper threshold (80.0%) reached. Stopping charging.")));
}

} // namespace

namespace {

TEST_F(ChargeControlServiceTest, DischargesOnMainsToTheTargetAndLeavesNothingOn) {
    machine.mac.setChargePercent(85);
    machine.mac.setAdapterAttached(true);
    startService();
    send(settingsRecord(60));
    ASSERT_TRUE(inhibited());
    const auto battery = [&] { return machine.mac.stateJson()["battery"].toObject(); };
    const auto discharging = [&] { return service->components().sailing().modes().isDischargeActive; };

    std::optional<bool> started;
    service->components().sailing().startDischargeMode(60,
                                                       [&](bool ok, const std::optional<QString>&) { started = ok; });
    scheduler.runUntilIdle();
    ASSERT_EQ(started, true);
    EXPECT_EQ(service->components().charge().record().isDischargeActive, true);
    ASSERT_TRUE(runUntil([&] { return percent() < 84; }, 100));
    EXPECT_TRUE(battery()["forceDischarging"].toBool());

    // The charge falls with the charger in, stops at the target, and stays there.
    ASSERT_TRUE(runUntil([&] { return !discharging(); }));
    // The clients see it ended without waiting for another reading.
    EXPECT_FALSE(service->components().charge().record().isDischargeActive);
    EXPECT_GT(percent(), 59);
    EXPECT_LE(percent(), 60);
    EXPECT_TRUE(notices->sent.contains(QStringLiteral("dischargeComplete 60")));
    EXPECT_FALSE(logLines().filter(QStringLiteral("[DISCHARGE] Target 60% reached at SoC")).isEmpty());
    EXPECT_FALSE(battery()["forceDischarging"].toBool());
    EXPECT_FALSE(battery()["inflowDisabled"].toBool());
    EXPECT_TRUE(machine.mac.stateJson()["assertions"].toArray().isEmpty());
    const double held = percent();
    scheduler.advance(platform::seconds(600));
    EXPECT_TRUE(inhibited());
    EXPECT_NEAR(percent(), held, 0.2);
}

// A service killed and started again holds the user's settings at once, before the application is
// back to send them.
TEST_F(ChargeControlServiceTest, AServiceStartedAgainHoldsTheUsersSettingsBeforeAnyClient) {
    machine.mac.setChargePercent(70);
    machine.mac.setAdapterAttached(true);
    startService();
    QJsonObject record = settingsRecord(90);
    record["customHysteresis"] = 4;
    record["lowBatteryLimit"] = 30;
    record["stopChargingOnSleep"] = true;
    send(record);

    service.reset(); // no orderly stop: as after a kill
    scheduler.runUntilIdle();
    startService();
    const ChargeSettings& settings = service->components().settings().get();
    EXPECT_EQ(settings.customChargeLimit, 90);
    EXPECT_EQ(settings.customHysteresis, 4);
    EXPECT_EQ(settings.lowBatteryLimit, 30);
    EXPECT_TRUE(settings.stopChargingOnSleep);
    EXPECT_EQ(machine.key("BCLM"), QByteArray(1, char(90)));
}

// An idle Mac drains about 0.2 % a minute: in the watchdog's 180 s its whole-percent readings fall
// by one point at most, while its current and its gauge show the discharge plainly.
TEST_F(ChargeControlServiceTest, AnIdleMacsSlowDischargeOnMainsGoesOn) {
    readsSmartBattery = true;
    battery->wholePercents = true;
    machine.mac.setSpeed(1);
    machine.mac.setChargePercent(85);
    machine.mac.setAdapterAttached(true);
    startService();
    send(settingsRecord(80));
    const auto discharging = [&] { return service->components().sailing().modes().isDischargeActive; };
    std::optional<bool> started;
    service->components().sailing().startDischargeMode(50,
                                                       [&](bool ok, const std::optional<QString>&) { started = ok; });
    scheduler.runUntilIdle();
    ASSERT_EQ(started, true);

    scheduler.advance(SailingDischarge::kWatchdogDelay + platform::seconds(20));
    EXPECT_GE(service->components().charge().record().percentage, 84) << "no more than a point in whole percents";
    EXPECT_LT(percent(), 84.9);
    EXPECT_TRUE(discharging());
    EXPECT_FALSE(notices->sent.contains(QStringLiteral("dischargeUnsupported")));
    EXPECT_TRUE(logLines().filter(QStringLiteral("No drop after")).isEmpty());
    EXPECT_TRUE(runUntil([&] { return service->components().charge().record().percentage <= 82; }, 200));
    EXPECT_TRUE(discharging());
}

// The override guard judges only readings taken once the service's own change is in force: a
// battery still charging in the last reading after the service stopped it, or lowered the limit in
// force under it, is no override by macOS.
class OwnChangeTest : public ChargeControlServiceTest {
protected:
    void expectNoOverrideAlarm() {
        runUntil([] { return false; }, 6);
        EXPECT_TRUE(notices->sent.filter(QStringLiteral("overrideAlert")).isEmpty())
            << notices->sent.join(u',').toStdString();
        EXPECT_TRUE(logLines().filter(QStringLiteral("[OVERRIDE GUARD]")).isEmpty());
        EXPECT_FALSE(service->components().charge().record().isCalibrationGuardActive);
        EXPECT_FALSE(service->components().nativeLimit().hold().isActive);
    }
    void startCharging(double percent) {
        machine.mac.setChargePercent(percent);
        machine.mac.setAdapterAttached(true);
        startService();
    }
};

TEST_F(OwnChangeTest, SettingsRightAfterAStartAboveTheLimit) {
    startCharging(85);
    ASSERT_TRUE(service->components().charge().record().isCharging);
    send(settingsRecord(80));
    expectNoOverrideAlarm();
    EXPECT_TRUE(inhibited());
}

TEST_F(OwnChangeTest, ADischargeStartedWhileCharging) {
    startCharging(70);
    send(settingsRecord(80));
    ASSERT_TRUE(runUntil([&] { return service->components().charge().record().isCharging; }, 3));
    std::optional<bool> started;
    service->components().sailing().startDischargeMode(60,
                                                       [&](bool ok, const std::optional<QString>&) { started = ok; });
    scheduler.runUntilIdle();
    ASSERT_EQ(started, true);
    expectNoOverrideAlarm();
    EXPECT_TRUE(service->components().sailing().modes().isDischargeActive);
}

TEST_F(OwnChangeTest, ACalibrationCancelledAboveTheLimit) {
    startCharging(85);
    send(settingsRecord(80));
    std::optional<bool> started;
    service->components().calibration().startCalibration([&](bool ok, const std::optional<QString>&) { started = ok; });
    scheduler.runUntilIdle();
    ASSERT_EQ(started, true);
    ASSERT_TRUE(runUntil([&] { return percent() >= 87 && service->components().charge().record().isCharging; }));
    service->components().calibration().cancelCalibration([](bool, const std::optional<QString>&) {});
    scheduler.runUntilIdle();
    expectNoOverrideAlarm();
    EXPECT_TRUE(inhibited());
}

TEST_F(ChargeControlServiceTest, TheOrderlyStopDuringADischargeLeavesFactoryKeys) {
    machine.mac.setChargePercent(85);
    machine.mac.setAdapterAttached(true);
    startService();
    service->components().sailing().startDischargeMode(60, [](bool, const std::optional<QString>&) {});
    scheduler.runUntilIdle();
    ASSERT_EQ(machine.key("CH0I"), QByteArray(1, 1));

    EXPECT_EQ(service->terminate(), 0);
    scheduler.runUntilIdle();
    EXPECT_EQ(machine.key("CH0I"), QByteArray(1, 0));
    EXPECT_EQ(machine.key("BCLM"), QByteArray(1, char(100)));
    EXPECT_TRUE(machine.mac.stateJson()["assertions"].toArray().isEmpty());
}

} // namespace

namespace {

TEST_F(ChargeControlServiceTest, SailingPausesAtItsLimitAndResumesBelowItsBand) {
    for (const double band : {1.0, 5.0, 20.0}) {
        SCOPED_TRACE(band);
        machine.mac.setChargePercent(78);
        machine.mac.setAdapterAttached(true);
        service.reset();
        startService();
        send(settingsRecord(100));
        SailingDischarge& modes = service->components().sailing();
        std::optional<bool> started;
        modes.startSailingMode(80, band, [&](bool ok, const std::optional<QString>&) { started = ok; });
        scheduler.runUntilIdle();
        ASSERT_EQ(started, true);

        // Entry: the charge reaches the limit and charging pauses there.
        ASSERT_TRUE(runUntil([&] { return modes.modes().sailingState == SailingState::paused; }));
        EXPECT_TRUE(inhibited());
        EXPECT_GE(percent(), 80);
        EXPECT_EQ(service->components().charge().activeTier(), tier::kSailing);

        // Inside the band it drifts down and stays paused; below the floor it leaves the pause, and
        // back on mains charging resumes.
        machine.mac.setAdapterAttached(false);
        ASSERT_TRUE(runUntil([&] { return percent() < 80 - band + 0.3; }));
        EXPECT_EQ(modes.modes().sailingState, SailingState::paused);
        ASSERT_TRUE(runUntil([&] { return modes.modes().sailingState == SailingState::idle; }));
        EXPECT_LT(percent(), 80 - band);
        machine.mac.setAdapterAttached(true);
        scheduler.advance(platform::seconds(10));
        EXPECT_FALSE(inhibited());
    }
}

} // namespace

namespace {

// Adaptive mode from an evening to the next morning on mains, on each of the two strategies that
// hold the limit by day: the standard profile by day, the night profile from 22:00 to 07:00, held
// through the night although it switches charging off itself, so that with the charge between 50
// and the standard limit neither the profile nor the SMC's inhibit flips from one tick to the next.
TEST_F(ChargeControlServiceTest, AdaptiveModeFollowsTheDayAndHoldsTheNightOnBothStrategies) {
    struct Strategy {
        const char* name;
        bool smartSystem;
        ChargingStrategy byDay;
    };
    const Strategy strategies[] = {{"hardware", false, ChargingStrategy::hardware},
                                   {"smartSystem", true, ChargingStrategy::smartSystem}};
    const auto at = &ServiceFixture::localTime;
    for (const Strategy& strategy : strategies) {
        SCOPED_TRACE(strategy.name);
        service.reset();
        preferences->setBool(NativeLimitObserver::kForceSmartSystemModeKey, strategy.smartSystem);
        startAdaptiveEvening(1, 65, settingsRecord(90));

        // One tick a minute from 20:00 until 07:30 the next morning; at 22:30 the charge is put back
        // to 65, between the night's 50 and the day's 80.
        int inhibitChanges = 0;
        int nightInhibitChanges = 0;
        bool wasInhibited = inhibited();
        while (scheduler.wallNow() < at(1, 7, 30)) {
            if (scheduler.wallNow() == at(0, 22, 30))
                machine.mac.setChargePercent(65);
            scheduler.advance(platform::seconds(60));
            const int hour = localHour();
            const bool night = hour >= 22 || hour < 7;
            const ChargeSettings& settings = service->components().settings().get();
            ASSERT_EQ(settings.customChargeLimit, night ? 50 : 80) << hour;
            ASSERT_EQ(settings.isStorageModeEnabled, night) << hour;
            ASSERT_EQ(chargingStrategy(service->components().charge().chargeModes()),
                      night ? ChargingStrategy::modeOverride : strategy.byDay)
                << hour;
            if (inhibited() != wasInhibited) {
                ++inhibitChanges;
                nightInhibitChanges += night && scheduler.wallNow() > at(0, 22, 31);
                wasInhibited = inhibited();
            }
        }
        // Charged to 80 in the evening and held there; charging stayed off all night; charged again
        // from 65 in the morning and held at 80.
        EXPECT_EQ(nightInhibitChanges, 0);
        EXPECT_EQ(inhibitChanges, 3);
        EXPECT_TRUE(inhibited());
        EXPECT_GE(percent(), 79.5);
        const QStringList lines = logLines();
        EXPECT_EQ(lines.count(QStringLiteral("[ADAPTIVE] Night mode: storage limit → 50%")), 1);
        // The service started in the standard profile (adaptive mode keeps its own limit, not the
        // record's 90): the morning's change is the only one.
        EXPECT_EQ(lines.count(QStringLiteral("[ADAPTIVE] Standard: daily protection → 80%")), 1);
        QFile::remove(ServiceLog::defaultDirectory() + QStringLiteral("/daemon.log"));
    }
}

// A fuel gauge that starts to misjudge the capacity: the capacity log kept every five minutes shows
// the jump, and the need rises from "no calibration on record" to a recommendation that adaptive
// mode passes on at night on mains. The manual clock runs the twenty minutes this takes.
TEST_F(ChargeControlServiceTest, ADriftingGaugeIsRecommendedACalibrationAtNight) {
    scheduler.setWallNow(localTime(0, 22, 30));
    machine.mac.setSpeed(0); // the charge stays at 70 % on mains
    machine.mac.setChargePercent(70);
    machine.mac.setAdapterAttached(true);
    readsSmartBattery = true;
    startService();
    service->components().settings().amend([](ChargeSettings& next) { next.isAdaptiveModeEnabled = true; });
    const CalibrationStatus& status = service->components().calibration().status();

    // With the gauge right only the missing calibration counts.
    scheduler.advance(platform::seconds(620));
    EXPECT_EQ(status.needReasons, QStringList{"No calibration on record"});
    EXPECT_FALSE(status.recommended);

    // The gauge takes 6 % off the capacity. The log needs three readings in its week to judge, and
    // takes one per evaluation: within a quarter of an hour the jump shows.
    machine.mac.setGaugeDrift(6);
    for (int step = 0; step < 90 && !status.recommended; ++step)
        scheduler.advance(platform::seconds(10));
    EXPECT_EQ(status.needReasons,
              (QStringList{"No calibration on record", "Max capacity fluctuated 6.0% in 7 days (BMS tracking drift)"}));
    EXPECT_TRUE(status.recommended);
    EXPECT_FALSE(status.urgent);

    // The next enforcement tick passes it on (it is night, on mains); the record shows it.
    scheduler.advance(platform::seconds(60));
    EXPECT_TRUE(notices->sent.contains(QStringLiteral("recommendation No calibration on record")))
        << notices->sent.join(u',').toStdString();
    const KXBatteryState& record = service->components().charge().record();
    EXPECT_TRUE(record.calibrationRecommended);
    EXPECT_EQ(record.calibrationRecommendationReasons,
              QStringLiteral("No calibration on record|Max capacity fluctuated 6.0% in 7 days (BMS tracking drift)"));
}

} // namespace
