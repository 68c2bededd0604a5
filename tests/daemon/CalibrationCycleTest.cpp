#include "BrenmoralixDaemon/control/AdaptiveMode.h"
#include "BrenmoralixDaemon/control/CalibrationNeed.h"
#include "BrenmoralixDaemon/control/ChargePolicy.h"
#include "BrenmoralixDaemon/control/NativeLimitObserver.h"
#include "core/contract/ChargeDurationEstimator.h"
#include "tests/daemon/InProcessServiceFixture.h"
#include "tests/daemon/NoticeHandlers.h"

#include <QJsonArray>

#include <chrono>
#include <cmath>

// The calibration cycle inside the whole service, on the manual clock: each phase's entry and
// exit, the pauses, the watchdog, the emergency stop, the minutes estimate, and the run stored and
// picked up again after a restart.

namespace {

using in_process_service::settingsRecord;
using namespace calibration_keys;
using platform::seconds;

class RecordingNotices final : public ServiceNotices {
public:
    QStringList sent;
    void send(const Notice& raised) override {
        onNotice(
            raised,
            [&](const notice::CalibrationPhaseStarted& n) { sent << QStringLiteral("phase ") + rawValue(n.phase); },
            [&](const notice::CalibrationUnplugToDischarge&) { sent << QStringLiteral("unplug"); },
            [&](const notice::CalibrationDrainComplete&) { sent << QStringLiteral("drained"); },
            [&](const notice::CalibrationComplete&) { sent << QStringLiteral("complete"); },
            [&](const notice::CalibrationChargeStalled&) { sent << QStringLiteral("stalled"); },
            [&](const notice::CalibrationPowerLoss&) { sent << QStringLiteral("powerLoss"); },
            [&](const notice::CalibrationThermalPause&) { sent << QStringLiteral("thermalPause"); });
    }
};

// macOS's own limit as the service writes it.
class RecordingNativeLimit final : public NativeChargeLimitProvider {
public:
    std::vector<int> written;
    bool writeLimit(int limit) override {
        written.push_back(limit);
        return true;
    }
    std::optional<int> lastWrittenLimit() const override {
        return written.empty() ? std::nullopt : std::optional<int>(written.back());
    }
};

// The smart battery's registry entry with the temperature the test sets; none until then.
class ScriptedTemperature final : public platform::power::BatteryRegistry {
public:
    std::optional<double> celsius;
    std::optional<QVariantMap> copyProperties(const QString&) override {
        if (!celsius)
            return std::nullopt;
        return QVariantMap{{"Temperature", qint64(std::lround((*celsius + 273.15) * 10))}};
    }
};

double since1970(platform::WallTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

class CalibrationCycleTest : public in_process_service::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // The battery stands still unless a test lets it run: each step sees the charge it is given.
        machine.mac.setSpeed(0);
        machine.mac.setAdapterAttached(true);
    }
    void configure(DaemonEnvironment& e) override {
        e.notices = notices;
        e.nativeLimitProvider = nativeLimit;
        e.smartBattery = std::make_shared<SmartBattery>(temperature, nullptr);
    }

    CalibrationCycle& cycle() { return service->components().calibration(); }
    const CalibrationStatus& status() { return cycle().status(); }
    double limitInForce() { return service->components().settings()->customChargeLimit; }

    std::pair<bool, std::optional<QString>> start() {
        std::pair<bool, std::optional<QString>> answer{false, QStringLiteral("no reply")};
        cycle().startCalibration([&answer](bool ok, const std::optional<QString>& why) { answer = {ok, why}; });
        scheduler.runUntilIdle();
        return answer;
    }
    // The charge set to `percent`, then `count` readings.
    void readAt(double percent, int count = 1) {
        machine.mac.setChargePercent(percent);
        for (int i = 0; i < count; ++i)
            scheduler.advance(seconds(10));
    }
    // A run started at 70 % and moved on to `phase` through its real steps.
    void runTo(CalibrationPhase phase) {
        readAt(70);
        ASSERT_TRUE(start().first);
        if (phase == CalibrationPhase::chargingToFullFirst)
            return;
        readAt(99);
        if (phase == CalibrationPhase::dischargingToLow)
            return;
        readAt(10);
        if (phase == CalibrationPhase::chargingToFullSecond)
            return;
        readAt(99.5);
        if (phase == CalibrationPhase::restingAtFull)
            return;
        scheduler.advance(CalibrationCycle::kRestDuration);
        ASSERT_EQ(status().phase, phase);
    }
    QStringList heldAssertions() const {
        QStringList types;
        for (const QJsonValue& a : machine.mac.stateJson()["assertions"].toArray())
            types << a.toObject()["type"].toString();
        return types;
    }
    bool forceDischarging() const { return machine.mac.stateJson()["battery"].toObject()["forceDischarging"].toBool(); }
    int chls() const { return static_cast<unsigned char>(machine.key("CHLS").at(0)); }
    // The inhibit keys as another program (or a killed run) left them.
    void setInhibit(bool on) {
        if (machine.key("CHTE").size() == 4) {
            machine.mac.setSmcValue(QStringLiteral("CHTE"), QByteArray::fromHex(on ? "01000000" : "00000000"));
            return;
        }
        machine.mac.setSmcValue(QStringLiteral("CH0B"), QByteArray(1, on ? 2 : 0));
        machine.mac.setSmcValue(QStringLiteral("CH0C"), QByteArray(1, on ? 2 : 0));
    }
    bool logged(const QString& line) const { return logLines().contains(line); }
    bool runStored() const { return preferences->value(kPhase).has_value(); }

    std::shared_ptr<RecordingNotices> notices = std::make_shared<RecordingNotices>();
    std::shared_ptr<RecordingNativeLimit> nativeLimit = std::make_shared<RecordingNativeLimit>();
    std::shared_ptr<ScriptedTemperature> temperature = std::make_shared<ScriptedTemperature>();
};

// From 70 % on mains through every phase at the battery's own pace, with a new limit chosen half
// way: the run ends at that limit everywhere it lives, with nothing of the run left behind.
TEST_F(CalibrationCycleTest, AWholeRunEndsAtTheLimitChosenDuringItWithNothingLeftOn) {
    machine.mac.setChargePercent(70);
    startService();
    send(settingsRecord(80));
    machine.mac.setSpeed(30);
    ASSERT_TRUE(start().first);
    EXPECT_TRUE(heldAssertions().contains(QStringLiteral("PreventUserIdleSystemSleep")));
    EXPECT_EQ(chls(), 100);
    EXPECT_EQ(nativeLimit->written.back(), 100);

    QList<CalibrationPhase> seen{status().phase};
    const auto follow = [&] {
        if (seen.back() != status().phase)
            seen << status().phase;
        return status().phase == CalibrationPhase::idle;
    };
    ASSERT_TRUE(runUntil([&] { return follow() || status().phase == CalibrationPhase::dischargingToLow; }));
    EXPECT_TRUE(heldAssertions().contains(QStringLiteral("DisableInflow")));
    EXPECT_TRUE(forceDischarging());
    send(settingsRecord(85));
    EXPECT_EQ(status().savedLimit, 85);
    ASSERT_TRUE(runUntil(follow, 5000));

    EXPECT_EQ(seen, (QList<CalibrationPhase>{CalibrationPhase::chargingToFullFirst, CalibrationPhase::dischargingToLow,
                                             CalibrationPhase::chargingToFullSecond, CalibrationPhase::restingAtFull,
                                             CalibrationPhase::completed, CalibrationPhase::idle}));
    EXPECT_EQ(notices->sent, (QStringList{"phase chargingToFullFirst", "phase dischargingToLow", "unplug", "drained",
                                          "phase chargingToFullSecond", "phase restingAtFull", "complete"}));
    EXPECT_EQ(limitInForce(), 85);
    EXPECT_EQ(preferences->doubleValue(settings::kChargeLimitKey), 85);
    EXPECT_EQ(chls(), 85);
    EXPECT_EQ(nativeLimit->written.back(), 85);
    EXPECT_LE(percent(), 87);
    EXPECT_TRUE(heldAssertions().isEmpty()) << heldAssertions().join(u',').toStdString();
    EXPECT_FALSE(forceDischarging());
    EXPECT_FALSE(runStored());
    EXPECT_TRUE(preferences->dateValue(kLastCalibrationDate).has_value());
    EXPECT_EQ(service->components().charge().record().calibrationPhase, QStringLiteral("idle"));
}

// Each phase's way in and out, step by step with the charge, the power and the temperature set.
TEST_F(CalibrationCycleTest, EachPhaseEntersAndLeavesOnItsCondition) {
    struct Step {
        const char* what;
        double percent;
        bool mains;
        std::optional<double> celsius;
        CalibrationPhase phase;
        const char* pauseReason;
        const char* notice; // the last notice sent, "" for none since the step before
    };
    const Step steps[] = {
        {"Phase 1 short of full", 98.9, true, 30, CalibrationPhase::chargingToFullFirst, "", ""},
        {"Phase 1 loses mains", 98.9, false, 30, CalibrationPhase::chargingToFullFirst, "acLost", "powerLoss"},
        {"Phase 1 waits on battery", 98.9, false, 30, CalibrationPhase::chargingToFullFirst, "acLost", ""},
        {"mains back", 98.9, true, 30, CalibrationPhase::chargingToFullFirst, "", ""},
        {"Phase 1 full", 99, true, 30, CalibrationPhase::dischargingToLow, "", "unplug"},
        {"Phase 2 above the floor", 10.5, true, 30, CalibrationPhase::dischargingToLow, "", ""},
        {"Phase 2 at the floor, too warm", 10, true, 46, CalibrationPhase::dischargingToLow, "thermal", "thermalPause"},
        {"still warm", 10, true, 38.1, CalibrationPhase::dischargingToLow, "thermal", ""},
        {"cooled", 10, true, 37.9, CalibrationPhase::chargingToFullSecond, "", "phase chargingToFullSecond"},
        {"Phase 3 full, too warm", 99, true, 45.1, CalibrationPhase::chargingToFullSecond, "thermal", "thermalPause"},
        {"cooled", 99, true, 37, CalibrationPhase::restingAtFull, "", "phase restingAtFull"},
        {"rest loses mains", 99.5, false, 30, CalibrationPhase::restingAtFull, "acLost", "powerLoss"},
        {"mains back", 99.5, true, 30, CalibrationPhase::restingAtFull, "", ""},
    };
    readAt(70);
    startService();
    readAt(70);
    ASSERT_TRUE(start().first);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        notices->sent.clear();
        temperature->celsius = step.celsius;
        machine.mac.setAdapterAttached(step.mains);
        readAt(step.percent);
        EXPECT_EQ(status().phase, step.phase);
        EXPECT_EQ(status().pauseReason, QString::fromUtf8(step.pauseReason));
        EXPECT_EQ(preferences->stringValue(kPauseReason).value_or(QString()), QString::fromUtf8(step.pauseReason));
        EXPECT_EQ(notices->sent.value(notices->sent.size() - 1), QString::fromUtf8(step.notice))
            << notices->sent.join(u',').toStdString();
        EXPECT_EQ(preferences->stringValue(kPhase), rawValue(step.phase));
    }
    // The rest lasts its hour from the end of Phase 3, and then the limit comes back.
    ASSERT_TRUE(status().phaseEndTime.has_value());
    EXPECT_EQ(preferences->doubleValue(kPhaseEndTime), since1970(*status().phaseEndTime));
    scheduler.advance(CalibrationCycle::kRestDuration - seconds(60));
    EXPECT_EQ(status().phase, CalibrationPhase::restingAtFull);
    scheduler.advance(seconds(60));
    EXPECT_EQ(status().phase, CalibrationPhase::completed);
    EXPECT_EQ(limitInForce(), 80);
    EXPECT_EQ(chls(), 80);
    EXPECT_TRUE(notices->sent.contains(QStringLiteral("complete")));

    // Three points above the saved limit on mains it discharges; two above it finishes, and shows
    // "completed" for three seconds before it is idle.
    readAt(83);
    EXPECT_TRUE(heldAssertions().contains(QStringLiteral("DisableInflow")));
    EXPECT_TRUE(inhibited());
    EXPECT_EQ(status().phase, CalibrationPhase::completed);
    machine.mac.setChargePercent(82);
    scheduler.advance(seconds(10));
    EXPECT_FALSE(heldAssertions().contains(QStringLiteral("DisableInflow")));
    EXPECT_FALSE(heldAssertions().contains(QStringLiteral("PreventUserIdleSystemSleep")));
    EXPECT_FALSE(runStored());
    EXPECT_EQ(status().phase, CalibrationPhase::completed);
    scheduler.advance(CalibrationCycle::kIdleAfterFinish);
    EXPECT_EQ(status().phase, CalibrationPhase::idle);
}

// Phase 2 asks for the unplug at its entry; a charge that has not fallen a point 3 minutes on
// mains pauses it without a second notice; running on battery clears the request, so a later
// stall asks again; the floor reached on battery goes straight on.
TEST_F(CalibrationCycleTest, ADischargeThatDoesNotDischargeAsksForTheUnplugOnce) {
    startService();
    runTo(CalibrationPhase::dischargingToLow);
    EXPECT_EQ(notices->sent.count(QStringLiteral("unplug")), 1);
    EXPECT_TRUE(status().unplugRequestedNotified);
    readAt(98.5, 18); // 180 s
    EXPECT_EQ(status().pauseReason, QString());
    readAt(98.5);
    EXPECT_EQ(status().pauseReason, QStringLiteral("unplugToDischarge"));
    EXPECT_EQ(notices->sent.count(QStringLiteral("unplug")), 1);

    machine.mac.setAdapterAttached(false);
    readAt(98.5);
    EXPECT_EQ(status().pauseReason, QString());
    EXPECT_FALSE(status().unplugRequestedNotified);
    machine.mac.setAdapterAttached(true);
    readAt(98.5);
    EXPECT_EQ(status().pauseReason, QStringLiteral("unplugToDischarge"));
    EXPECT_EQ(notices->sent.count(QStringLiteral("unplug")), 2);

    machine.mac.setAdapterAttached(false);
    temperature->celsius = 50; // not looked at on battery
    readAt(10);
    EXPECT_EQ(status().phase, CalibrationPhase::chargingToFullSecond);
}

// The charge-phase watchdog looks every 30 minutes: a gain of more than a point, a Mac on battery
// or a charge at full keeps the phase going; a charge that stands still on mains ends the run and
// gives the limit back.
TEST_F(CalibrationCycleTest, TheChargeWatchdogEndsOnlyAStallOnMains) {
    struct Case {
        const char* what;
        double after;
        bool mains;
        bool fails;
    };
    for (const Case& c : {Case{"gained 1.5 points", 61.5, true, false}, Case{"gained 1 point", 61, true, true},
                          Case{"on battery", 60, false, false}}) {
        SCOPED_TRACE(c.what);
        readAt(60);
        startService();
        send(settingsRecord(75));
        readAt(60);
        ASSERT_TRUE(start().first);
        notices->sent.clear();
        machine.mac.setAdapterAttached(c.mains);
        readAt(c.after);
        scheduler.advance(CalibrationCycle::kChargeStallTimeout);
        EXPECT_EQ(status().phase, c.fails ? CalibrationPhase::idle : CalibrationPhase::chargingToFullFirst);
        EXPECT_EQ(notices->sent.contains(QStringLiteral("stalled")), c.fails);
        if (c.fails) {
            EXPECT_EQ(limitInForce(), 75);
            EXPECT_EQ(chls(), 75);
            EXPECT_FALSE(runStored());
            EXPECT_FALSE(heldAssertions().contains(QStringLiteral("PreventUserIdleSystemSleep")));
            EXPECT_TRUE(logged(QStringLiteral("[CALIBRATION] Failing calibration: Couldn't reach 100% in 30 min — set "
                                              "your macOS charge limit to 100% (System Settings → Battery) and turn "
                                              "off Optimized Battery Charging, then retry.")));
        } else {
            // Re-armed: the same stall on mains half an hour later ends it.
            machine.mac.setAdapterAttached(true);
            readAt(c.after);
            scheduler.advance(CalibrationCycle::kChargeStallTimeout);
            EXPECT_EQ(status().phase, CalibrationPhase::idle);
        }
        machine.mac.setAdapterAttached(true);
        service.reset();
        scheduler.runUntilIdle();
    }
}

TEST_F(CalibrationCycleTest, AStartIsRefusedWhileAnotherModeRunsAndChangesNothing) {
    startService();
    readAt(70);
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* message;
    };
    const Case cases[] = {
        {"storage", [&] { send(settingsRecord(80, false, true)); },
         "Cannot start calibration: storage mode is active."},
        {"sailing",
         [&] {
             send(settingsRecord(80));
             service->components().sailing().startSailingMode(80, 5, [](bool, const std::optional<QString>&) {});
         },
         "Cannot start calibration: sailing mode is active."},
        {"discharge",
         [&] {
             service->components().sailing().cancelSailingMode([](bool, const std::optional<QString>&) {});
             service->components().sailing().startDischargeMode(50, [](bool, const std::optional<QString>&) {});
         },
         "Cannot start calibration: discharge is active."},
        {"a run",
         [&] {
             service->components().sailing().cancelDischargeMode([](bool, const std::optional<QString>&) {});
             ASSERT_TRUE(start().first);
         },
         "Cannot start: calibration already in progress (phase: chargingToFullFirst)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        scheduler.runUntilIdle();
        const CalibrationPhase before = status().phase;
        const auto [ok, message] = start();
        EXPECT_FALSE(ok);
        EXPECT_EQ(message, QString::fromUtf8(c.message));
        EXPECT_EQ(status().phase, before);
        EXPECT_TRUE(logged(QStringLiteral("[CALIBRATION] ") + QString::fromUtf8(c.message)));
    }
}

TEST_F(CalibrationCycleTest, CancelInTheDischargeGivesEverythingBack) {
    startService();
    send(settingsRecord(80));
    std::optional<QString> refusal;
    cycle().cancelCalibration([&](bool ok, const std::optional<QString>& why) { refusal = ok ? QString() : *why; });
    EXPECT_EQ(refusal, QStringLiteral("No active calibration."));

    runTo(CalibrationPhase::dischargingToLow);
    ASSERT_TRUE(forceDischarging());
    bool cancelled = false;
    cycle().cancelCalibration([&](bool ok, const std::optional<QString>&) { cancelled = ok; });
    scheduler.runUntilIdle();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(status().phase, CalibrationPhase::idle);
    EXPECT_FALSE(forceDischarging());
    EXPECT_TRUE(heldAssertions().isEmpty()) << heldAssertions().join(u',').toStdString();
    EXPECT_EQ(limitInForce(), 80);
    EXPECT_EQ(chls(), 80);
    EXPECT_EQ(nativeLimit->written.back(), 80);
    EXPECT_EQ(preferences->doubleValue(settings::kChargeLimitKey), 80);
    EXPECT_FALSE(runStored());
    EXPECT_FALSE(notices->sent.contains(QStringLiteral("complete")));
}

// The emergency stop answers whether the stop holds: written (the SMC may refuse it) in the phase
// where the run keeps charging off, refused with nothing written while the run charges to full,
// whose next step would switch charging on again a moment later.
TEST_F(CalibrationCycleTest, TheEmergencyStopAnswersWhetherTheStopHolds) {
    startService();
    runTo(CalibrationPhase::chargingToFullFirst);
    cycle().setOverrideGuard(true);
    std::optional<bool> answer;
    cycle().blockCalibrationOverride([&](bool ok) { answer = ok; });
    scheduler.runUntilIdle();
    EXPECT_EQ(answer, false);
    EXPECT_FALSE(inhibited());
    EXPECT_TRUE(logged(QStringLiteral("[EMERGENCY STOP] Not written — the calibration (phase: chargingToFullFirst) "
                                      "charges to full; cancel it to stop charging.")));

    readAt(99);
    ASSERT_EQ(status().phase, CalibrationPhase::dischargingToLow);
    for (const bool smcRefuses : {true, false}) {
        SCOPED_TRACE(smcRefuses ? "refused" : "written");
        cycle().setOverrideGuard(true);
        setInhibit(false);
        machine.mac.failNextSmcCallsWithExclusiveAccess(smcRefuses ? 1 : 0);
        answer.reset();
        cycle().blockCalibrationOverride([&](bool ok) { answer = ok; });
        scheduler.runUntilIdle();
        EXPECT_EQ(answer, !smcRefuses);
        EXPECT_EQ(status().guardFired, smcRefuses);
        EXPECT_EQ(inhibited(), !smcRefuses);
        EXPECT_EQ(status().phase, CalibrationPhase::dischargingToLow);
    }
    // The run's next steps keep the stop.
    readAt(98, 3);
    EXPECT_TRUE(inhibited());
}

// A run started on battery pauses at once, and says so once.
TEST_F(CalibrationCycleTest, AStartOnBatteryPausesOnceAndSaysItOnce) {
    machine.mac.setAdapterAttached(false);
    machine.mac.setChargePercent(70);
    startService();
    ASSERT_TRUE(start().first);
    readAt(70, 3);
    EXPECT_EQ(status().pauseReason, QStringLiteral("acLost"));
    EXPECT_EQ(logLines().count(QStringLiteral("[CALIBRATION] AC lost during Phase 1 — paused.")), 1);
    EXPECT_EQ(notices->sent.count(QStringLiteral("powerLoss")), 1);
}

// At night with adaptive mode on, storage mode is the mode's night profile, not the user's: the
// user's start of a calibration stands it aside as an automatic start does, and a refused start
// brings it back.
TEST_F(CalibrationCycleTest, TheUsersStartAtAnAdaptiveNightStandsTheNightProfileAside) {
    startAdaptiveEvening(0, 70, settingsRecord(90));
    scheduler.advance(std::chrono::hours(3));
    ASSERT_TRUE(AdaptiveMode::isNight(localHour()));
    ASSERT_TRUE(service->components().settings()->isStorageModeEnabled);
    const auto startForUser = [&] {
        std::pair<bool, std::optional<QString>> answer{false, QStringLiteral("no reply")};
        service->components().adaptive().startCalibrationForUser([&answer](bool ok, const std::optional<QString>& why) {
            answer = {ok, why};
        });
        scheduler.runUntilIdle();
        return answer;
    };

    // Refused for a reason of its own (a discharge runs): the night profile stays.
    std::optional<bool> discharging;
    service->components().sailing().startDischargeMode(
        40, [&](bool ok, const std::optional<QString>&) { discharging = ok; });
    scheduler.runUntilIdle();
    ASSERT_EQ(discharging, true);
    EXPECT_EQ(startForUser().second, QStringLiteral("Cannot start calibration: discharge is active."));
    service->components().sailing().cancelDischargeMode([](bool, const std::optional<QString>&) {});
    scheduler.advance(seconds(60));
    EXPECT_TRUE(service->components().settings()->isStorageModeEnabled);

    const auto [started, why] = startForUser();
    EXPECT_TRUE(started) << why.value_or(QString()).toStdString();
    EXPECT_EQ(status().phase, CalibrationPhase::chargingToFullFirst);
    EXPECT_EQ(status().savedLimit, AdaptiveMode::kStandard.limit);
    EXPECT_FALSE(service->components().settings()->isStorageModeEnabled);
    EXPECT_TRUE(logLines().filter(QStringLiteral("storage mode is active")).isEmpty());
}

// The minutes left come from the system's times, the rest's end, or the charge slope.
TEST_F(CalibrationCycleTest, TheMinutesLeftComeFromTheirThreeSources) {
    startService();
    runTo(CalibrationPhase::chargingToFullFirst);
    struct Case {
        const char* what;
        double percent;
        qint64 timeToFull;
        qint64 timeToEmpty;
        qint64 minutes;
    };
    battery->timeToFull = 45;
    readAt(70);
    EXPECT_EQ(cycle().estimateMinutesRemaining(), 45);
    for (const qint64 none : {qint64(65535), qint64(0)}) {
        battery->timeToFull = none;
        readAt(70);
        // Without the system's estimate, the slope of the readings since: flat says nothing.
        EXPECT_EQ(cycle().estimateMinutesRemaining(), ChargeDurationEstimator::kFallbackMinutes);
    }

    // The slope. The reader stands still and the wall clock jumps, as over a sleep: a gap of more
    // than 300 s between samples empties them and falls back to a minute a point.
    service.reset();
    scheduler.runUntilIdle();
    preferences->remove(kPhase);
    battery->timeToFull = -1;
    readAt(50);
    startService();
    readAt(50);
    ASSERT_TRUE(start().first);
    battery->paused = true;
    scheduler.setWallNow(scheduler.wallNow() + seconds(301));
    EXPECT_EQ(cycle().estimateMinutesRemaining(), 50);
    EXPECT_FALSE(
        logLines().filter(QStringLiteral("[CALIBRATION] Slope tracker invalidated — sleep gap of 301s")).isEmpty());
    EXPECT_EQ(cycle().estimateMinutesRemaining(), 0) << "a first sample";
    // Five minutes later at 52.5 %: 0.5 points a minute leaves 47.5 points, 95 minutes.
    scheduler.setWallNow(scheduler.wallNow() + seconds(300));
    machine.mac.setChargePercent(52.5);
    battery->readNow();
    scheduler.runUntilIdle();
    EXPECT_EQ(service->components().charge().record().calibrationMinutesRemaining, 95);
    battery->paused = false;

    // The discharge: the share of the time to empty that the drop to 10 % takes, at least 1.
    readAt(99);
    ASSERT_EQ(status().phase, CalibrationPhase::dischargingToLow);
    for (const Case& c : {Case{"55 % of 100 min", 55, -1, 100, 81}, Case{"10.5 % of 10 min", 10.5, -1, 10, 1}}) {
        SCOPED_TRACE(c.what);
        battery->timeToEmpty = c.timeToEmpty;
        readAt(c.percent);
        EXPECT_EQ(cycle().estimateMinutesRemaining(), c.minutes);
    }
    battery->timeToEmpty = -1;
    readAt(40);
    scheduler.advance(seconds(120));
    EXPECT_EQ(cycle().estimateMinutesRemaining(), 30) << "a flat slope: a minute a point to the floor";

    // The rest: the minutes to its end, never below 0.
    readAt(10);
    readAt(99.5);
    ASSERT_EQ(status().phase, CalibrationPhase::restingAtFull);
    EXPECT_EQ(cycle().estimateMinutesRemaining(), 60);
    EXPECT_EQ(service->components().charge().record().calibrationMinutesRemaining, 60);
    scheduler.advance(CalibrationCycle::kRestDuration - seconds(40));
    EXPECT_EQ(cycle().estimateMinutesRemaining(), 0);
}

// The progress goes out every minute while a run goes on, with the phase and the minutes left.
TEST_F(CalibrationCycleTest, ProgressGoesToTheClientsEveryMinute) {
    startService();
    runTo(CalibrationPhase::restingAtFull);
    const auto lines = [this] { return logLines().filter(QStringLiteral("[CALIBRATION] Phase: restingAtFull")); };
    const qsizetype before = lines().size();
    scheduler.advance(seconds(60));
    ASSERT_EQ(lines().size(), before + 1);
    EXPECT_TRUE(lines().last().endsWith(QStringLiteral("ETA: 59 min"))) << lines().last().toStdString();
}

// What a restart finds in the preferences.
TEST_F(CalibrationCycleTest, ARestartPicksTheRunUpOrDropsItByWhatWasStored) {
    struct Case {
        const char* what;
        QString phase;
        std::optional<double> startedHoursAgo;
        double savedLimit;
        CalibrationPhase resumed;
        bool keysStay;
        double limitAfter;
        const char* line;
    };
    const Case cases[] = {
        {"idle", "idle", 1, 75, CalibrationPhase::idle, true, 80, ""},
        {"a name in the wrong case", "dischargingtolow", 1, 75, CalibrationPhase::idle, true, 80, ""},
        {"12 h 1 min old", "chargingToFullSecond", 12 + 1.0 / 60, 75, CalibrationPhase::idle, false, 75,
         "[CALIBRATION] Stale calibration state (started >12h ago). Clearing."},
        {"11 h 59 min old", "chargingToFullSecond", 12 - 1.0 / 60, 75, CalibrationPhase::chargingToFullSecond, true,
         100, "[CALIBRATION] Recovered interrupted calibration. Phase: chargingToFullSecond, saved limit: 75%."},
        {"without a start time", "chargingToFullFirst", std::nullopt, 0, CalibrationPhase::chargingToFullFirst, true,
         100, "[CALIBRATION] Recovered interrupted calibration. Phase: chargingToFullFirst, saved limit: 80%."},
        {"stopped while finishing", "completed", 1, 75, CalibrationPhase::idle, false, 75,
         "[CALIBRATION] Recovered from crash during completion phase. Restoring limit to 75%."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString& key : preferences->keys())
            preferences->remove(key);
        preferences->setDouble(settings::kChargeLimitKey, 80);
        machine.mac.setChargePercent(70);
        preferences->setString(kPhase, c.phase);
        preferences->setDouble(kSavedLimit, c.savedLimit);
        if (c.startedHoursAgo)
            preferences->setDouble(kStartTime, since1970(scheduler.wallNow()) - *c.startedHoursAgo * 3600);
        nativeLimit->written.clear();
        startService();
        EXPECT_EQ(status().phase, c.resumed);
        EXPECT_EQ(preferences->value(kPhase).has_value(), c.keysStay);
        EXPECT_EQ(limitInForce(), c.limitAfter);
        if (*c.line) {
            EXPECT_TRUE(logged(QString::fromUtf8(c.line)));
        }
        if (c.resumed != CalibrationPhase::idle) {
            EXPECT_EQ(status().savedLimit, c.savedLimit > 0 ? c.savedLimit : 80);
            EXPECT_TRUE(status().startTime.has_value());
            EXPECT_TRUE(heldAssertions().contains(QStringLiteral("PreventUserIdleSystemSleep")));
        } else if (!c.keysStay) {
            // A dropped run gives its limit back to macOS and CHLS too, not only to memory.
            EXPECT_EQ(nativeLimit->written, std::vector<int>{75});
            EXPECT_EQ(chls(), 75);
        }
        service.reset();
        scheduler.runUntilIdle();
    }
}

// A run killed while it discharged: the discharge goes on after the restart, paused for the heat
// it was paused for, and the unplug rule judges the drop from the restart.
TEST_F(CalibrationCycleTest, ADischargeStoppedHalfWayGoesOnAfterTheRestart) {
    startService();
    runTo(CalibrationPhase::dischargingToLow);
    readAt(40);
    service.reset(); // killed: nothing is given back
    scheduler.runUntilIdle();
    // What a restart must write again: the force discharge and the inhibit.
    machine.mac.setSmcValue(QStringLiteral("CH0I"), QByteArray(1, 0));
    setInhibit(false);
    ASSERT_FALSE(inhibited());
    const qsizetype assertionsBefore = logLines().filter(QStringLiteral("DisableInflow assertion acquired")).size();
    preferences->setString(kPauseReason, QStringLiteral("thermal"));

    temperature->celsius = 39;
    startService();
    EXPECT_EQ(status().phase, CalibrationPhase::dischargingToLow);
    EXPECT_EQ(status().pauseReason, QStringLiteral("thermal"));
    EXPECT_TRUE(forceDischarging());
    EXPECT_TRUE(inhibited());
    EXPECT_EQ(logLines().filter(QStringLiteral("DisableInflow assertion acquired")).size(), assertionsBefore + 1);
    EXPECT_TRUE(
        logLines().filter(QStringLiteral("[CALIBRATION] Recovery: Sleep prevention assertion re-acquired")).size() ==
        1);
    readAt(40);
    EXPECT_EQ(status().pauseReason, QStringLiteral("thermal"));
    temperature->celsius = 37.9;
    readAt(40);
    EXPECT_EQ(status().pauseReason, QString());
    EXPECT_EQ(logLines().filter(QStringLiteral("°C — resuming phase dischargingToLow.")).size(), 1);
    readAt(39.5, 18);
    EXPECT_EQ(status().pauseReason, QString());
    readAt(39.5);
    EXPECT_EQ(status().pauseReason, QStringLiteral("unplugToDischarge"));
}

// A run killed while it charged: its watchdog is armed again from the first reading.
TEST_F(CalibrationCycleTest, AChargeStoppedHalfWayHasItsWatchdogAgainAfterTheRestart) {
    startService();
    runTo(CalibrationPhase::chargingToFullSecond);
    readAt(50);
    service.reset();
    scheduler.runUntilIdle();
    machine.mac.setSmcValue(QStringLiteral("CHLS"), QByteArray(1, 80));
    setInhibit(true);
    nativeLimit->written.clear();

    startService();
    EXPECT_EQ(status().phase, CalibrationPhase::chargingToFullSecond);
    EXPECT_EQ(chls(), 100);
    EXPECT_EQ(nativeLimit->written.front(), 100);
    EXPECT_FALSE(inhibited());
    readAt(50);
    scheduler.advance(CalibrationCycle::kChargeStallTimeout);
    EXPECT_EQ(status().phase, CalibrationPhase::idle);
    EXPECT_TRUE(notices->sent.contains(QStringLiteral("stalled")));
    EXPECT_EQ(chls(), 80);
}

TEST_F(CalibrationCycleTest, TheAutomationSettingsSurviveARestart) {
    startService();
    CalibrationAutomationSettings custom;
    custom.isAutoTriggerEnabled = true;
    custom.windowMode = CalibrationAutomationSettings::WindowMode::custom;
    custom.customStartHour = 1;
    custom.customEndHour = 5;
    cycle().saveAutomationSettings(custom);
    EXPECT_EQ(service->components().charge().record().calibrationAutoWindowMode, QStringLiteral("custom"));
    service.reset();
    scheduler.runUntilIdle();

    startService();
    EXPECT_EQ(status().automationSettings, custom);
}

// A limit the user chooses while a run goes on is the one it gives back, whichever way it ends:
// cancelled, failed, finished on mains or unplugged (the new limit coming in its last phase, after
// the saved one was restored already), or dropped as stale at a restart.
TEST_F(CalibrationCycleTest, EveryWayOutGivesBackTheLimitChosenDuringTheRun) {
    struct Case {
        const char* what;
        CalibrationPhase receivedIn;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"cancelled", CalibrationPhase::chargingToFullFirst,
         [&] { cycle().cancelCalibration([](bool, const std::optional<QString>&) {}); }},
        {"failed", CalibrationPhase::chargingToFullSecond,
         [&] {
             readAt(50);
             scheduler.advance(CalibrationCycle::kChargeStallTimeout); // gained since Phase 3 began
             scheduler.advance(CalibrationCycle::kChargeStallTimeout); // stalled since
         }},
        {"finished", CalibrationPhase::completed,
         [&] {
             readAt(86); // two points above the new limit: done, where the old one would discharge on
             scheduler.advance(CalibrationCycle::kIdleAfterFinish);
         }},
        {"finished when unplugged", CalibrationPhase::completed,
         [&] {
             machine.mac.setAdapterAttached(false);
             readAt(95); // far above the limit, but there is no discharge to hold on battery
             scheduler.advance(CalibrationCycle::kIdleAfterFinish);
             machine.mac.setAdapterAttached(true);
         }},
        {"stale at the restart", CalibrationPhase::dischargingToLow,
         [&] {
             service.reset();
             scheduler.runUntilIdle();
             // Twelve hours pass while nothing runs, on every clock.
             scheduler.advance(CalibrationCycle::kStaleAfter + seconds(60));
             startService();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString& key : preferences->keys())
            preferences->remove(key);
        startService();
        send(settingsRecord(80));
        runTo(c.receivedIn);
        if (c.receivedIn == CalibrationPhase::completed)
            readAt(95);                 // discharging towards the saved limit
        scheduler.advance(seconds(10)); // past the settings' rate window
        nativeLimit->written.clear();
        send(settingsRecord(85));
        c.end();
        scheduler.runUntilIdle();
        EXPECT_EQ(status().phase, CalibrationPhase::idle);
        EXPECT_EQ(limitInForce(), 85);
        EXPECT_EQ(preferences->doubleValue(settings::kChargeLimitKey), 85);
        EXPECT_EQ(chls(), 85);
        EXPECT_EQ(nativeLimit->written, std::vector<int>{85});
        EXPECT_FALSE(forceDischarging());
        // (A killed service's assertions stay with the simulated Mac, which cannot see it die.)
        if (c.receivedIn != CalibrationPhase::dischargingToLow) {
            EXPECT_TRUE(heldAssertions().isEmpty()) << heldAssertions().join(u',').toStdString();
        }
        EXPECT_FALSE(runStored());
        service.reset();
        scheduler.runUntilIdle();
    }
}

// The rest and the age of a run are intervals: measured on the boot clock, whatever the wall clock
// does. A day's jump forward does not end the hour of rest, an hour back does not stretch it, and a
// day's jump and a restart do not make the run stale; the end the user reads moves with the wall.
TEST_F(CalibrationCycleTest, TheRestAndTheRunsAgeAreMeasuredOnTheBootClock) {
    startService();
    runTo(CalibrationPhase::restingAtFull);
    using std::chrono::hours;
    using std::chrono::minutes;
    scheduler.advance(minutes(10));
    scheduler.setWallNow(scheduler.wallNow() + hours(24));
    readAt(100);
    EXPECT_EQ(status().phase, CalibrationPhase::restingAtFull);
    EXPECT_EQ(cycle().estimateMinutesRemaining(), 49);
    ASSERT_TRUE(status().phaseEndTime.has_value());
    EXPECT_NEAR(std::chrono::duration<double>(*status().phaseEndTime - scheduler.wallNow()).count(), 49 * 60 + 50, 1);

    // The service restarts a day later by the wall clock: the run goes on where it was.
    service.reset();
    scheduler.runUntilIdle();
    startService();
    EXPECT_EQ(status().phase, CalibrationPhase::restingAtFull);
    EXPECT_FALSE(logged(QStringLiteral("[CALIBRATION] Stale calibration state (started >12h ago). Clearing.")));

    scheduler.setWallNow(scheduler.wallNow() - hours(1));
    scheduler.advance(minutes(45));
    EXPECT_EQ(status().phase, CalibrationPhase::restingAtFull);
    scheduler.advance(minutes(5));
    EXPECT_EQ(status().phase, CalibrationPhase::completed) << "an hour of rest, not two";
}

// The run is not over until it is idle: its last phase still holds the discharge it brings the
// charge down with, so sailing and a discharge of the user's wait for its end.
TEST_F(CalibrationCycleTest, SailingAndADischargeWaitForTheRunsLastPhase) {
    startService();
    send(settingsRecord(80));
    runTo(CalibrationPhase::completed);
    readAt(95);
    ASSERT_TRUE(forceDischarging());
    SailingDischarge& modes = service->components().sailing();
    const auto answer = [](std::function<void(ResultReply)> command) {
        std::optional<QString> message = QStringLiteral("no reply");
        command([&message](bool ok, const std::optional<QString>& why) { message = ok ? std::nullopt : why; });
        return message;
    };
    EXPECT_EQ(answer([&](ResultReply r) { modes.startSailingMode(80, 5, std::move(r)); }),
              QStringLiteral("Cannot start sailing mode: calibration in progress."));
    EXPECT_EQ(answer([&](ResultReply r) { modes.startDischargeMode(60, std::move(r)); }),
              QStringLiteral("Cannot start discharge: calibration in progress."));

    readAt(82);
    EXPECT_FALSE(forceDischarging());
    EXPECT_TRUE(heldAssertions().isEmpty()) << heldAssertions().join(u',').toStdString();
    scheduler.advance(CalibrationCycle::kIdleAfterFinish);
    ASSERT_EQ(status().phase, CalibrationPhase::idle);
    EXPECT_EQ(answer([&](ResultReply r) { modes.startSailingMode(80, 5, std::move(r)); }), std::nullopt);
}

// A sleep in a charge phase with charging paused for it: the pass stands still while the Mac
// sleeps (no reading, no monotonic time), and from the first reading after the wake the run
// charges again, its phase and its watchdog as they were.
TEST_F(CalibrationCycleTest, AChargePhasePausedForASleepGoesOnAtTheWake) {
    startService();
    service->components().settings().amend([](ChargeSettings& next) { next.stopChargingOnSleep = true; });
    runTo(CalibrationPhase::chargingToFullFirst);
    readAt(70);
    ASSERT_FALSE(inhibited());

    battery->paused = true;
    ASSERT_TRUE(machine.mac.requestSleep());
    scheduler.runUntilIdle();
    ASSERT_TRUE(machine.mac.isAsleep());
    EXPECT_TRUE(inhibited());
    scheduler.setWallNow(scheduler.wallNow() + std::chrono::hours(2));
    ASSERT_TRUE(machine.mac.wake());
    battery->paused = false;
    readAt(70);
    EXPECT_FALSE(inhibited());
    EXPECT_EQ(status().phase, CalibrationPhase::chargingToFullFirst);

    // Half an hour of charge since the start: the watchdog sees the gain and the run goes on.
    readAt(75, 180);
    EXPECT_EQ(status().phase, CalibrationPhase::chargingToFullFirst);
    EXPECT_FALSE(notices->sent.contains(QStringLiteral("stalled")));
}

// Adaptive mode with the automatic trigger on and a calibration recommended, one tick a minute
// from the evening to the next morning on mains. The night profile holds the battery in storage
// mode; the automatic start inside the window must not be refused for it: the run takes the night,
// ends, and the night profile comes back until the morning's standard profile.
TEST_F(CalibrationCycleTest, AnAutomaticRunTakesTheAdaptiveNightAndTheProfileComesBackAfterIt) {
    using WindowMode = CalibrationAutomationSettings::WindowMode;
    struct Case {
        const char* what;
        bool smartSystem;
        WindowMode window;
        int startHour;
        int endHour;
        // Yesterday's attempt, which keeps the trigger back until 24 h after it.
        std::optional<int> yesterdayAttemptHour;
        int startsAt; // the hour the run should start
    };
    const Case cases[] = {
        {"hardware, the system's night, a day after the last attempt", false, WindowMode::systemManaged, 22, 7, 23, 23},
        {"smart system, the user's hours 1 to 5", true, WindowMode::custom, 1, 5, std::nullopt, 1},
    };
    const auto at = &ServiceFixture::localTime;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString& key : preferences->keys())
            preferences->remove(key);
        QFile::remove(ServiceLog::defaultDirectory() + QStringLiteral("/daemon.log"));
        notices->sent.clear();
        nativeLimit->written.clear();
        preferences->setBool(NativeLimitObserver::kForceSmartSystemModeKey, c.smartSystem);
        // No calibration on record and a sudden drop seen: recommended, not urgent.
        preferences->setBool(CalibrationNeed::kSocJumpDetectedKey, true);
        if (c.yesterdayAttemptHour)
            preferences->setDate(AdaptiveMode::kLastAttemptKey, at(-1, *c.yesterdayAttemptHour, 0));
        temperature->celsius = 30;
        QJsonObject record = settingsRecord(90);
        record["calibrationAutomation"] =
            QJsonObject{{"isAutoTriggerEnabled", true},
                        {"windowMode", c.window == WindowMode::custom ? "custom" : "systemManaged"},
                        {"customStartHour", c.startHour},
                        {"customEndHour", c.endHour}};
        startAdaptiveEvening(3, 70, record);

        QList<CalibrationPhase> seen{CalibrationPhase::idle};
        std::optional<int> startedAt;
        std::optional<platform::WallTime> endedAt;
        while (scheduler.wallNow() < at(1, 7, 30)) {
            scheduler.advance(seconds(60));
            const CalibrationPhase phase = status().phase;
            if (phase != seen.back()) {
                seen << phase;
                if (phase == CalibrationPhase::chargingToFullFirst)
                    startedAt = localHour();
                if (phase == CalibrationPhase::idle)
                    endedAt = scheduler.wallNow();
            }
            const ChargeSettings& settings = service->components().settings().get();
            if (phase != CalibrationPhase::idle && phase != CalibrationPhase::completed) {
                // The run holds the limit at full until it ends; the night profile waits.
                ASSERT_EQ(settings.customChargeLimit, 100) << rawValue(phase).toStdString();
                ASSERT_FALSE(settings.isStorageModeEnabled) << rawValue(phase).toStdString();
            }
            // Once the run is over the night profile holds again until the morning.
            if (endedAt && scheduler.wallNow() > *endedAt + seconds(60) && AdaptiveMode::isNight(localHour())) {
                ASSERT_EQ(settings.customChargeLimit, 50);
                ASSERT_TRUE(settings.isStorageModeEnabled);
            }
        }

        EXPECT_EQ(startedAt, c.startsAt);
        EXPECT_EQ(seen, (QList<CalibrationPhase>{
                            CalibrationPhase::idle, CalibrationPhase::chargingToFullFirst,
                            CalibrationPhase::dischargingToLow, CalibrationPhase::chargingToFullSecond,
                            CalibrationPhase::restingAtFull, CalibrationPhase::completed, CalibrationPhase::idle}));
        ASSERT_TRUE(endedAt.has_value());
        EXPECT_LT(*endedAt, at(1, 7, 0)) << "the run ends within the night";
        const QStringList lines = logLines();
        EXPECT_EQ(lines.filter(QStringLiteral("[AUTO-CALIB] Window + power met. Starting")).size(), 1);
        EXPECT_TRUE(lines.filter(QStringLiteral("Cannot start calibration")).isEmpty());
        EXPECT_TRUE(lines.filter(QStringLiteral("[OVERRIDE GUARD]")).isEmpty()) << "the run's own charge is no alarm";
        const AdaptiveMode& mode = service->components().adaptive();
        EXPECT_EQ(mode.autoCalibrationFailureCount(), 0);
        EXPECT_TRUE(status().automationSettings && status().automationSettings->isAutoTriggerEnabled);
        EXPECT_TRUE(notices->sent.contains(QStringLiteral("complete")));
        // The need was measured again from the finished run.
        EXPECT_TRUE(preferences->dateValue(kLastCalibrationDate).has_value());
        EXPECT_FALSE(preferences->value(CalibrationNeed::kSocJumpDetectedKey).has_value());

        // The morning: the standard profile, its limit everywhere, nothing of the run left on.
        const ChargeSettings& settings = service->components().settings().get();
        EXPECT_EQ(settings.customChargeLimit, 80);
        EXPECT_FALSE(settings.isStorageModeEnabled);
        EXPECT_EQ(chargingStrategy(service->components().charge().chargeModes()),
                  c.smartSystem ? ChargingStrategy::smartSystem : ChargingStrategy::hardware);
        EXPECT_EQ(preferences->doubleValue(settings::kChargeLimitKey), 80);
        EXPECT_EQ(chls(), 80);
        EXPECT_EQ(nativeLimit->written.back(), 80);
        EXPECT_NEAR(percent(), 80, 2.5);
        EXPECT_TRUE(inhibited()) << "held at the limit";
        EXPECT_TRUE(heldAssertions().isEmpty()) << heldAssertions().join(u',').toStdString();
        EXPECT_FALSE(forceDischarging());
        EXPECT_FALSE(runStored());
        service.reset();
        scheduler.runUntilIdle();
    }
}

} // namespace
