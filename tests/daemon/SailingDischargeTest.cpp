/*
 * Drives the discharge, sailing and adaptive modes on a simulated Mac whose clock moves only when
 * a test moves it. A request is answered through a callback, changes the component's modes, and
 * reaches the machine as a power assertion and as CH0I written through the SMC queue; the tests
 * then look at the reply, the modes, the log and the machine's own state. Queued work needs a turn
 * of the scheduler before the machine shows it. The second fixture adds settings, a calibration
 * cycle and adaptive mode on top of the first, so an evaluation there meets real discharge and
 * sailing sessions. Preferences outlast the components, which is how restarts are played through.
 */
#include "BrenmoralixDaemon/control/SailingDischarge.h"
#include "BrenmoralixDaemon/control/AdaptiveMode.h"
#include "platform/prefs/MemoryPreferences.h"
#include "platform/sysinfo/ProfileSystemInfo.h"
#include "tests/daemon/EchoedLog.h"
#include "tests/daemon/NoticeHandlers.h"
#include "tests/daemon/RecordedRequests.h"
#include "tests/daemon/SimulatedMacFixture.h"
#include "tests/support/TestRoot.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include <cmath>
#include <limits>

namespace {

// Keeps what the components tell the user: counts for the notices whose content does not matter
// here, and texts for the recommendations.
class RecordedNotices final : public ServiceNotices {
public:
    int unsupported = 0;
    int heat = 0;
    QStringList recommended;
    void send(const Notice& raised) override {
        onNotice(
            raised, [&](const notice::DischargeUnsupported&) { ++unsupported; },
            [&](const notice::AdaptiveHeatProtection&) { ++heat; },
            [&](const notice::CalibrationRecommended& n) {
                // Urgency is folded into the text, so that one comparison of the list checks
                // wording, urgency and number together.
                recommended << (n.urgent ? QStringLiteral("urgent: ") : QString()) + n.topReason;
            });
    }
};

// Empty until the callback runs, so comparing ok with false also fails when no answer came at all.
struct Reply {
    std::optional<bool> ok;
    std::optional<QString> message;
    ResultReply callback() {
        // Writes into this object, which therefore has to outlive the request. Where a test reuses
        // one Reply, the latest answer replaces the one before.
        return [this](bool success, const std::optional<QString>& text) {
            ok = success;
            message = text;
        };
    }
};

// The component on an Apple-silicon simulated Mac with CH0I, on the manual clock.
class SailingDischargeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before a component is built and taken back in TearDown, because the pointer must not
        // outlast the fixture's scheduler.
        platform::Scheduler::setShared(&scheduler);
        // The charge is kept in two places: the simulated battery here and requests.state below,
        // which is the one the component is given. Tests that move the charge later change only
        // the second.
        machine.mac.setChargePercent(85);
        machine.mac.setAdapterAttached(true);
        ASSERT_TRUE(smcQueue.open());
        requests.state.percentage = 85;
    }
    void TearDown() override {
        // The order matters: the component goes first, then the work still queued runs while the
        // members it uses exist, and the shared scheduler is withdrawn last.
        component.reset();
        scheduler.runUntilIdle();
        platform::Scheduler::setShared(nullptr);
    }

    // Replaces the component and keeps the machine, queue, log and preferences, so a second call
    // plays a restart. A reference from an earlier call must not be used after it.
    SailingDischarge& make(bool appleSilicon = true, platform::power::PowerAssertions* assertions = nullptr) {
        platform::MachineProfile profile;
        profile.appleSiliconFlag = appleSilicon ? 1 : 0;
        systemInfo = std::make_unique<platform::ProfileSystemInfo>(profile);
        // The two closures read the fixture when they are called, so a test can change calibrating
        // or battery after the component is built.
        component = std::make_unique<SailingDischarge>(
            SailingDischarge::Links{.scheduler = scheduler,
                                    .log = log,
                                    .notices = notices,
                                    .charge = requests,
                                    .smcQueue = smcQueue,
                                    .assertions = assertions ? *assertions : machineAssertions,
                                    .systemInfo = *systemInfo,
                                    .calibrationRunning = [this] { return calibrating; },
                                    .lifetime = lifetime,
                                    .readBattery = [this] { return battery; },
                                    .preferences = &preferences});
        return *component;
    }

    QStringList logLines() { return echoed.lines(); }
    // Both of these ask the simulated machine and not the component, so they show what took effect
    // and not what the component believes.
    QJsonArray heldAssertions() const { return machine.mac.stateJson()["assertions"].toArray(); }
    bool forceDischarging() const { return machine.mac.stateJson()["battery"].toObject()["forceDischarging"].toBool(); }

    testsupport::TestRoot root;
    // The members below build on this one and on each other, so their order has to stay: they are
    // destroyed from the last to the first, which puts the component before what it is linked to.
    platform::ManualScheduler scheduler;
    InProcessMac machine{scheduler};
    EchoedLog echoed;
    ServiceLog log{scheduler, echoed.options(root.filePath(QStringLiteral("logs")))};
    RecordedNotices notices;
    RecordedRequests requests;
    SMCQueue smcQueue{scheduler, std::make_shared<SMCManager>(machine.makeSmcClient())};
    platform::power::MachinePowerAssertions machineAssertions{machine.channel};
    std::unique_ptr<platform::SystemInfo> systemInfo;
    // Answers the component's question whether a calibration runs; a test just sets it.
    bool calibrating = false;
    // The smart battery's figures as the watchdog reads them; none by default.
    std::optional<BatteryHardwareReading> battery;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    ServiceLifetime lifetime = alive;
    // The service's preferences, which outlive a restart of the component.
    platform::MemoryPreferences preferences;
    // Last, and also reset by hand where a test ends the component without cancelling its session.
    std::unique_ptr<SailingDischarge> component;
};

TEST_F(SailingDischargeTest, RefusedStartsAnswerTheirReasonAndChangeNothing) {
    struct Case {
        const char* name;
        bool appleSilicon;
        bool calibrating;
        double percentage;
        double target;
        QString message;
    };
    // Not a number compares false with everything, so an ordinary clamp could let it through; the
    // start has to turn it into a definite target.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The target is brought into range before it is compared with the charge, and the message
    // names the result: 150 becomes 99, which 85 is already below, and 5 becomes 20, which 19.5 is
    // below. A target equal to the charge is refused as well.
    const Case cases[] = {
        {"Intel", false, false, 85, 60,
         "Discharge requires Apple Silicon — Intel Macs cannot run on battery while plugged in."},
        {"target at the charge", true, false, 85, 85, "Already at or below target 85%. Not starting."},
        {"target above the charge", true, false, 50, 60, "Already at or below target 60%. Not starting."},
        {"150 becomes 99", true, false, 85, 150, "Already at or below target 99%. Not starting."},
        {"not a number becomes 99", true, false, 85, nan, "Already at or below target 99%. Not starting."},
        {"5 becomes 20", true, false, 19.5, 5, "Already at or below target 20%. Not starting."},
        {"calibration running", true, true, 85, 60, "Cannot start discharge: calibration in progress."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SailingDischarge& discharge = make(c.appleSilicon);
        calibrating = c.calibrating;
        requests.state.percentage = c.percentage;
        // Cleared for each row, so the emptiness checked below belongs to this refusal.
        requests.calls.clear();
        Reply reply;
        discharge.startDischargeMode(c.target, reply.callback());
        scheduler.runUntilIdle();
        EXPECT_EQ(reply.ok, false);
        EXPECT_EQ(reply.message, c.message);
        // The log carries the same text as the reply, behind its prefix.
        EXPECT_TRUE(logLines().contains(QStringLiteral("[DISCHARGE] ") + c.message));
        EXPECT_FALSE(discharge.modes().isDischargeActive);
        // A refusal may leave no trace: no request to switch charging off, no assertion, and no
        // CH0I on the machine.
        EXPECT_TRUE(requests.calls.isEmpty());
        EXPECT_TRUE(heldAssertions().isEmpty());
        EXPECT_FALSE(forceDischarging());
    }
}

TEST_F(SailingDischargeTest, StartHoldsTheAssertionAndCh0iAndCancelLetsBothGo) {
    SailingDischarge& discharge = make();
    Reply started;
    // Half a point below the charge is enough to start, and the target is kept with its fraction.
    discharge.startDischargeMode(84.5, started.callback());
    scheduler.runUntilIdle();
    EXPECT_EQ(started.ok, true);
    EXPECT_EQ(started.message, std::nullopt);
    EXPECT_TRUE(discharge.modes().isDischargeActive);
    EXPECT_EQ(discharge.modes().dischargeTarget, 84.5);
    EXPECT_EQ(discharge.modes().dischargeStartPercent, 85);
    EXPECT_TRUE(discharge.modes().dischargeStartTime.has_value());
    // The list is exact and ordered: charging is switched off before the rebuild is asked for.
    EXPECT_EQ(requests.calls, (QStringList{"charge off", "rebuild"}));
    // Both means have to be in place: the assertion and CH0I. They are checked apart, since either
    // could fail without the other.
    const QJsonArray held = heldAssertions();
    ASSERT_EQ(held.size(), 1);
    EXPECT_EQ(held[0].toObject()["type"].toString(), QStringLiteral("DisableInflow"));
    EXPECT_EQ(held[0].toObject()["name"].toString(), QStringLiteral("BrenmoralixDischarge"));
    EXPECT_EQ(held[0].toObject()["level"].toInt(), 255);
    EXPECT_TRUE(forceDischarging());
    // The Mac now runs from its battery with the charger in.
    EXPECT_TRUE(machine.mac.stateJson()["battery"].toObject()["inflowDisabled"].toBool());
    QStringList lines = logLines();
    // The log cuts the fraction off without rounding: 84.5 is written as 84, though the mode keeps
    // 84.5.
    EXPECT_TRUE(lines.contains(QStringLiteral("[DISCHARGE] Discharge started at SoC 85%, target 84%")));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("[DISCHARGE] DisableInflow assertion acquired (id: %1)").arg(held[0].toObject()["id"].toInt())));

    // Cut in the same way, so the cancel line says 84 and not 85.
    requests.state.percentage = 84.7;
    Reply cancelled;
    discharge.cancelDischargeMode(cancelled.callback());
    scheduler.runUntilIdle();
    EXPECT_EQ(cancelled.ok, true);
    EXPECT_FALSE(discharge.modes().isDischargeActive);
    // The start time belongs to a running session and goes with it.
    EXPECT_FALSE(discharge.modes().dischargeStartTime.has_value());
    // The target and start percentage keep their values.
    EXPECT_EQ(discharge.modes().dischargeTarget, 84.5);
    EXPECT_TRUE(heldAssertions().isEmpty());
    EXPECT_FALSE(forceDischarging());
    lines = logLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[DISCHARGE] DisableInflow assertion released")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[DISCHARGE] Cancelled by user at SoC 84%.")));

    Reply again;
    // With no session left this is a refusal, and the answer is there without a turn of the
    // scheduler.
    discharge.cancelDischargeMode(again.callback());
    EXPECT_EQ(again.ok, false);
    EXPECT_EQ(again.message, QStringLiteral("No active discharge session."));
}

TEST_F(SailingDischargeTest, TargetsAreKeptWithinTwentyToNinetyNine) {
    SailingDischarge& discharge = make();
    Reply reply;
    // The charge is 85, so the target raised from 10 to 20 still lies below it and the start is
    // accepted.
    discharge.startDischargeMode(10, reply.callback());
    scheduler.runUntilIdle();
    EXPECT_EQ(reply.ok, true);
    EXPECT_EQ(discharge.modes().dischargeTarget, 20);
    // A second start while one runs is a new session with the new target.
    requests.state.percentage = 100;
    discharge.startDischargeMode(100, reply.callback());
    scheduler.runUntilIdle();
    EXPECT_EQ(discharge.modes().dischargeTarget, 99);
    // The second session must not leave the first one's assertion behind, so one is held and not
    // two.
    EXPECT_EQ(heldAssertions().size(), 1);
}

TEST_F(SailingDischargeTest, WithoutTheAssertionCh0iStillGoesOnAndOff) {
    // A refused assertion is logged as a warning and does not fail the start; CH0I alone then
    // carries the discharge, and the cancel has to clear it all the same.
    platform::power::RefusedPowerAssertions refused(platform::kIOReturnNotPrivileged);
    SailingDischarge& discharge = make(true, &refused);
    Reply reply;
    discharge.startDischargeMode(60, reply.callback());
    scheduler.runUntilIdle();
    EXPECT_EQ(reply.ok, true);
    EXPECT_TRUE(
        logLines().contains(QStringLiteral("⚠️ [DISCHARGE] Failed to acquire DisableInflow assertion (err: %1)")
                                .arg(platform::kIOReturnNotPrivileged)));
    EXPECT_TRUE(forceDischarging());

    discharge.cancelDischargeMode(reply.callback());
    scheduler.runUntilIdle();
    EXPECT_FALSE(forceDischarging());
}

TEST_F(SailingDischargeTest, TheTargetReachedByThePassEndsTheDischargeAndCh0i) {
    SailingDischarge& discharge = make();
    Reply reply;
    discharge.startDischargeMode(60, reply.callback());
    scheduler.runUntilIdle();
    // Plays the part of the charge pass: it lets the assertion go and then reports the target as
    // reached.
    discharge.releaseDischargeAssertion();
    discharge.dischargeTargetReached();
    scheduler.runUntilIdle();
    EXPECT_FALSE(discharge.modes().isDischargeActive);
    EXPECT_TRUE(heldAssertions().isEmpty());
    EXPECT_FALSE(forceDischarging());
    // Its watchdog never fires on a finished session.
    requests.state.percentage = 85;
    scheduler.advance(SailingDischarge::kWatchdogDelay * 2);
    EXPECT_EQ(notices.unsupported, 0);
}

// The watchdog judges what the battery does: a whole-percent drop of more than a point, current out
// of it, or the gauge's finer charge falling since the start. An idle Mac on mains draining 0.2 % a
// minute shows no whole-percent drop in 180 s, but its current and its charge in mAh do.
TEST_F(SailingDischargeTest, TheWatchdogGivesUpOnlyADischargeThatDoesNotDischarge) {
    // Either figure may be missing, as a gauge may not give it. The test's negative current means
    // current out of the battery.
    const auto figures = [](std::optional<qint64> milliamps, std::optional<qint64> milliampHours) {
        BatteryHardwareReading reading;
        reading.amperage = milliamps;
        reading.rawCurrentCapacity = milliampHours;
        return std::optional<BatteryHardwareReading>(reading);
    };
    struct Case {
        const char* name;
        double after; // the charge 180 s after the start at 85
        std::optional<BatteryHardwareReading> atStart;
        std::optional<BatteryHardwareReading> atWatchdog;
        bool givenUp;
    };
    // From 85, a charge of 83.9 is more than a point lower and counts, while 84.0 is exactly one
    // point and does not. The finer figures need a clear sign too: 4100 to 4075 mAh counts, but
    // 4100 to 4098 with 3 mA flowing out does not. Without a charge at the start, the 4000 seen
    // later has nothing to be compared with.
    const Case cases[] = {
        {"dropping", 83.9, std::nullopt, std::nullopt, false},
        {"stalled", 84.0, std::nullopt, std::nullopt, true},
        {"rising", 86, std::nullopt, std::nullopt, true},
        {"whole percent stalled, current out", 84.0, figures(-700, 4100), figures(-700, 4100), false},
        {"whole percent stalled, charge in mAh fell", 84.0, figures(0, 4100), figures(0, 4075), false},
        {"held: no current, the same charge", 84.0, figures(0, 4100), figures(-3, 4098), true},
        {"current into the battery", 84.0, figures(900, 4100), figures(900, 4130), true},
        {"charge unknown at the start, no current", 84.0, figures(0, std::nullopt), figures(0, 4000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SailingDischarge& discharge = make();
        notices.unsupported = 0;
        requests.state.percentage = 85;
        // Set before the start, because the session takes its first reading for comparison then;
        // the second reading is put in place before the watchdog runs.
        battery = c.atStart;
        const QString givenUpLine =
            QStringLiteral("⚠️ [DISCHARGE] No drop after 180s (SoC still %1%). DisableInflow "
                           "ineffective on this Mac — cancelling.")
                .arg(static_cast<int>(c.after));
        // The log goes on from row to row and several rows give the same line at 84, so the
        // increase is counted and not the total.
        const qsizetype linesBefore = logLines().count(givenUpLine);
        Reply reply;
        discharge.startDischargeMode(60, reply.callback());
        scheduler.runUntilIdle();
        requests.state.percentage = c.after;
        battery = c.atWatchdog;
        // Stops one second short of the 180, where the session must still run whatever the figures
        // say; the next second brings the judgement.
        scheduler.advance(SailingDischarge::kWatchdogDelay - platform::seconds(1));
        EXPECT_TRUE(discharge.modes().isDischargeActive);
        scheduler.advance(platform::seconds(1));
        EXPECT_EQ(discharge.modes().isDischargeActive, !c.givenUp);
        EXPECT_EQ(notices.unsupported, c.givenUp ? 1 : 0);
        // Giving up has to release both the assertion and CH0I, or the Mac would go on being told
        // to discharge by a session that has ended.
        EXPECT_EQ(forceDischarging(), !c.givenUp);
        EXPECT_EQ(heldAssertions().isEmpty(), c.givenUp);
        EXPECT_EQ(logLines().count(givenUpLine) - linesBefore, c.givenUp ? 1 : 0);
        // A session that passed is ended by hand, so that the next row starts with none.
        if (!c.givenUp)
            discharge.cancelDischargeMode(reply.callback());
        scheduler.runUntilIdle();
    }
}

TEST_F(SailingDischargeTest, ARestartedSessionIsJudgedAgainstItsOwnStart) {
    SailingDischarge& discharge = make();
    Reply reply;
    discharge.startDischargeMode(60, reply.callback());
    // Leaves the first session's watchdog 80 seconds to go when the session is cancelled and
    // another begins.
    scheduler.advance(platform::seconds(100));
    discharge.cancelDischargeMode(reply.callback());
    requests.state.percentage = 84;
    discharge.startDischargeMode(60, reply.callback());
    scheduler.runUntilIdle();
    // 180 s after the first start the charge (84) has not fallen below 85 − 1, yet this session
    // started at 84 only 80 s ago: nothing happens.
    scheduler.advance(platform::seconds(80));
    EXPECT_TRUE(discharge.modes().isDischargeActive);
    // Its own watchdog, 180 s after its start, sees 82.9: a drop.
    requests.state.percentage = 82.9;
    // Makes 180 seconds since the second start. The limit is now 84 − 1 = 83, and 82.9 lies below
    // it.
    scheduler.advance(platform::seconds(100));
    EXPECT_TRUE(discharge.modes().isDischargeActive);
    EXPECT_EQ(notices.unsupported, 0);
}

TEST_F(SailingDischargeTest, StartUpSwitchesOffAForceDischargeLeftOnUnlessACalibrationKeepsIt) {
    // Writes through a manager of its own, so the fixture's queue knows nothing of it, as with a
    // key left on by an earlier process.
    const auto leaveCh0iOn = [&] {
        SMCManager other(machine.makeSmcClient());
        ASSERT_TRUE(other.open());
        ASSERT_TRUE(other.writeKey(SMCManager::CH0I, 1));
    };
    leaveCh0iOn();
    SailingDischarge& discharge = make();
    // True stands for a calibration that still needs the forced discharge: the key stays on and
    // the component takes note of it.
    discharge.clearLeftoverForceDischarge(true);
    scheduler.runUntilIdle();
    EXPECT_TRUE(forceDischarging());
    EXPECT_TRUE(discharge.forceDischargeOn());
    // The run that kept it switches it off when its discharge ends.
    discharge.releaseDischargeAssertion();
    scheduler.runUntilIdle();
    EXPECT_FALSE(forceDischarging());

    leaveCh0iOn();
    // A fresh component that nobody asks to keep the key switches it off and says so in the log.
    make().clearLeftoverForceDischarge(false);
    scheduler.runUntilIdle();
    EXPECT_FALSE(forceDischarging());
    EXPECT_TRUE(logLines().contains(
        QStringLiteral("[DISCHARGE] Force-discharge left on by an earlier run — switching it off.")));
}

TEST_F(SailingDischargeTest, ADischargeIsRefusedWhileSailing) {
    SailingDischarge& modes = make();
    Reply reply;
    modes.startSailingMode(80, 5, reply.callback());
    // Asserted, since without active sailing the refusal below would not be put to the test.
    ASSERT_EQ(reply.ok, true);
    modes.startDischargeMode(60, reply.callback());
    EXPECT_EQ(reply.ok, false);
    EXPECT_EQ(reply.message, QStringLiteral("Cannot start discharge: sailing mode is active."));
    EXPECT_FALSE(modes.modes().isDischargeActive);
}

TEST_F(SailingDischargeTest, SailingStartsWithinItsRangesAndIsRefusedForItsReasons) {
    struct Case {
        const char* name;
        double limit;
        double hysteresis;
        bool calibrating;
        bool discharging;
        std::optional<QString> refusal;
        double keptLimit;
        double keptHysteresis;
        QString line;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Limit and hysteresis are brought into range first and compared afterwards: 20 and 25 both
    // end at 20, and the hysteresis has to be smaller than the limit. Not a number goes to the
    // upper end of each range, 100 and 20. Charging resumes at the limit less the hysteresis, so
    // 100 and 20 give 80.
    const Case cases[] = {
        {"both clamp to 20", 20, 25, false, false, "Hysteresis (20.0%) must be less than limit (20.0%).", 0, 0, {}},
        {"calibration running", 80, 5, true, false, "Cannot start sailing mode: calibration in progress.", 0, 0, {}},
        {"discharge running", 80, 5, false, true, "Cannot start sailing mode: discharge is active.", 0, 0, {}},
        {"150 and 0.5 become 100 and 1", 150, 0.5, false, false, std::nullopt, 100, 1,
         "[SAILING] Started. Limit: 100%, hysteresis: 1%. Charging paused at 100%, resumed at 99%."},
        {"not numbers become 100 and 20", nan, nan, false, false, std::nullopt, 100, 20,
         "[SAILING] Started. Limit: 100%, hysteresis: 20%. Charging paused at 100%, resumed at 80%."},
        {"a band of 5 below 80", 80, 5, false, false, std::nullopt, 80, 5,
         "[SAILING] Started. Limit: 80%, hysteresis: 5%. Charging paused at 80%, resumed at 75%."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SailingDischarge& modes = make();
        Reply reply;
        if (c.discharging)
            modes.startDischargeMode(60, reply.callback());
        // Set after the discharge start, which would itself be refused during a calibration.
        calibrating = c.calibrating;
        // The discharge started for one of the rows has made requests of its own; they are dropped
        // so that the list shows sailing's alone.
        requests.calls.clear();
        modes.startSailingMode(c.limit, c.hysteresis, reply.callback());
        scheduler.runUntilIdle();
        EXPECT_EQ(reply.ok, !c.refusal);
        EXPECT_EQ(reply.message, c.refusal);
        EXPECT_EQ(modes.modes().isSailingModeActive, !c.refusal);
        if (c.refusal) {
            EXPECT_TRUE(logLines().contains(QStringLiteral("[SAILING] ") + *c.refusal));
            EXPECT_TRUE(requests.calls.isEmpty());
        } else {
            EXPECT_EQ(modes.modes().sailingLimit, c.keptLimit);
            EXPECT_EQ(modes.modes().sailingHysteresis, c.keptHysteresis);
            EXPECT_EQ(modes.modes().sailingState, SailingState::idle);
            EXPECT_TRUE(logLines().contains(c.line));
            // Starting to sail asks for a rebuild and no more; it does not switch charging off
            // itself, and the state begins as idle.
            EXPECT_EQ(requests.calls, QStringList{"rebuild"});
        }
        if (c.discharging)
            modes.cancelDischargeMode(reply.callback());
        scheduler.runUntilIdle();
        // Rows share the fixture, so the flag and the session have to be undone before the next
        // one.
        calibrating = false;
    }
}

// A restart (a kill, a crash, an update) takes up a discharge and sailing where they were: the
// discharge with its assertion and CH0I, sailing with its band and whether it holds charging off.
// Once ended, nothing is taken up; nor is a discharge while a calibration runs.
TEST_F(SailingDischargeTest, ARestartTakesUpTheDischargeAndSailingWhereTheyWere) {
    Reply reply;
    make().startDischargeMode(60, reply.callback());
    scheduler.runUntilIdle();
    ASSERT_EQ(reply.ok, true);
    // Destroys the component without a cancel, as a killed process would end, so the stored
    // session stays in the preferences.
    component.reset();
    // With the key at zero, the forced discharge seen below must come from the resumed session and
    // cannot be a remainder of the first.
    machine.mac.setSmcValue(QStringLiteral("CH0I"), QByteArray(1, 0)); // as the step after the end leaves it

    SailingDischarge& resumed = make();
    // The leftover key is dealt with before the resume, which then switches CH0I on for the
    // session it takes up.
    resumed.clearLeftoverForceDischarge(false);
    resumed.resumeAfterRestart();
    scheduler.runUntilIdle();
    EXPECT_TRUE(resumed.modes().isDischargeActive);
    EXPECT_EQ(resumed.modes().dischargeTarget, 60);
    EXPECT_EQ(resumed.modes().dischargeStartPercent, 85);
    EXPECT_TRUE(resumed.holdsAssertion());
    EXPECT_TRUE(forceDischarging());
    EXPECT_TRUE(logLines().contains(QStringLiteral("[DISCHARGE] Resumed after a restart: target 60%.")));
    resumed.cancelDischargeMode(reply.callback());
    scheduler.runUntilIdle();

    make().startSailingMode(80, 5, reply.callback());
    // Paused is not the state sailing starts in, so finding it after the restart shows that it was
    // stored and not merely set anew.
    component->setSailingState(SailingState::paused);
    component.reset();
    SailingDischarge& sailing = make();
    sailing.resumeAfterRestart();
    EXPECT_FALSE(sailing.modes().isDischargeActive) << "the cancelled discharge stays ended";
    EXPECT_TRUE(sailing.modes().isSailingModeActive);
    EXPECT_EQ(sailing.modes().sailingLimit, 80);
    EXPECT_EQ(sailing.modes().sailingHysteresis, 5);
    EXPECT_EQ(sailing.modes().sailingState, SailingState::paused);
    // A cancel, unlike the bare reset above, removes what was stored, so the next component finds
    // no sailing to take up.
    sailing.cancelSailingMode(reply.callback());
    component.reset();
    make().resumeAfterRestart();
    EXPECT_FALSE(component->modes().isSailingModeActive);

    make().startDischargeMode(60, reply.callback());
    scheduler.runUntilIdle();
    component.reset();
    // The calibration starts between the end of one component and the resume of the next, so a
    // stored discharge is there to be turned down.
    calibrating = true;
    make().resumeAfterRestart();
    EXPECT_FALSE(component->modes().isDischargeActive);
    // The stored target is removed as well as ignored; otherwise a later restart, after the
    // calibration, could bring the old discharge back.
    EXPECT_FALSE(preferences.value(SailingDischarge::kDischargeTargetKey).has_value());
}

TEST_F(SailingDischargeTest, CancelSailingEndsItOnce) {
    SailingDischarge& modes = make();
    Reply reply;
    modes.startSailingMode(80, 5, reply.callback());
    // Paused first, so that the return to idle below is a change made by the cancel.
    modes.setSailingState(SailingState::paused);
    // Cut to 77 in the log line, not rounded to 78.
    requests.state.percentage = 77.6;
    modes.cancelSailingMode(reply.callback());
    EXPECT_EQ(reply.ok, true);
    EXPECT_FALSE(modes.modes().isSailingModeActive);
    EXPECT_EQ(modes.modes().sailingState, SailingState::idle);
    EXPECT_TRUE(logLines().contains(QStringLiteral("[SAILING] Cancelled by user at SoC 77%.")));
    // The session is gone, so the second cancel is refused with a reason instead of succeeding
    // again.
    modes.cancelSailingMode(reply.callback());
    EXPECT_EQ(reply.ok, false);
    EXPECT_EQ(reply.message, QStringLiteral("No active sailing mode session."));
}

} // namespace

namespace {

// Adaptive mode over the same fixture: the discharge and sailing it yields to are the real ones.
class AdaptiveModeTest : public SailingDischargeTest {
protected:
    // `cycleSees`: the discharge and sailing the cycle goes by, when not the ones adaptive mode sees.
    AdaptiveMode& makeAdaptive(SailingDischarge* cycleSees = nullptr) {
        // Keeps a component the test has already made; otherwise it makes the default one, which
        // also fills in systemInfo for the links below.
        if (!component)
            make();
        calibration =
            std::make_unique<CalibrationCycle>(CalibrationCycle::Links{.scheduler = scheduler,
                                                                       .log = log,
                                                                       .preferences = preferences,
                                                                       .notices = notices,
                                                                       .settings = settings,
                                                                       .charge = requests,
                                                                       .smcQueue = smcQueue,
                                                                       .systemInfo = *systemInfo,
                                                                       .discharge = cycleSees ? *cycleSees : *component,
                                                                       .assertions = machineAssertions,
                                                                       .lifetime = lifetime});
        ChargeSettings start;
        start.isAdaptiveModeEnabled = true;
        // 90 belongs to none of the profiles tested here, which set 50, 60 or 80, so the first
        // evaluation has a visible change to make.
        start.customChargeLimit = 90;
        settings.replace(start);
        adaptive = std::make_unique<AdaptiveMode>(adaptiveLinks());
        return *adaptive;
    }
    // Adaptive mode's links over the fixture's discharge and calibration cycle.
    AdaptiveMode::Links adaptiveLinks() {
        return {.scheduler = scheduler,
                .log = log,
                .notices = notices,
                .settings = settings,
                .charge = requests,
                .sailing = *component,
                .calibration = *calibration,
                .preferences = preferences};
    }
    // `hour`:`minute` local time today.
    void at(int hour, int minute = 0) {
        // The calendar day is fixed, so a later call with a smaller hour moves the wall clock
        // back. The hour is local, because the windows and profiles go by local time.
        const QDateTime local(QDate(2026, 12, 14), QTime(hour, minute));
        scheduler.setWallNow(platform::WallTime(std::chrono::milliseconds(local.toMSecsSinceEpoch())));
    }

    SettingsInForce settings;
    // Hides the base fixture's member of the same name: adaptive mode and the calibration cycle
    // store their values here, while the discharge component keeps to the other one.
    platform::MemoryPreferences preferences;
    std::unique_ptr<CalibrationCycle> calibration;
    std::unique_ptr<AdaptiveMode> adaptive;
};

TEST_F(AdaptiveModeTest, PicksTheProfileOverADayAndNightAndHoldsTheNightProfile) {
    AdaptiveMode& mode = makeAdaptive();
    struct Step {
        int hour;
        int minute;
        const char* source;
        bool charging;
        double limit;
        bool storage;
        bool changed;
    };
    // The night profile is taken on mains and held until 07:00, whatever the charging flag it
    // switches itself, and through a while on battery.
    const Step day[] = {
        {6, 59, "Battery", false, 80, false, true},  {7, 0, "AC", true, 80, false, false},
        {12, 0, "AC", false, 80, false, false},      {21, 59, "AC", true, 80, false, false},
        {22, 0, "Battery", false, 80, false, false}, {23, 0, "AC", true, 50, true, true},
        {23, 1, "AC", false, 50, true, false},       {23, 2, "AC", true, 50, true, false},
        {1, 0, "Battery", false, 50, true, false},   {3, 0, "AC", false, 50, true, false},
        {7, 0, "AC", false, 80, false, true},        {22, 30, "Battery", false, 80, false, false},
    };
    // The night profile needs both the hour and mains to be taken: 21:59 on mains and 22:00 on
    // battery stay at 80, and 23:00 on mains goes to 50. Once taken it stays through the battery
    // step at 01:00, and 07:00 ends it. The step at 06:59 on battery gets 80 because no night
    // profile was in force.
    for (const Step& s : day) {
        SCOPED_TRACE(QStringLiteral("%1:%2 %3").arg(s.hour).arg(s.minute).arg(s.source).toStdString());
        at(s.hour, s.minute);
        requests.state.powerSource = QString::fromLatin1(s.source);
        requests.state.isCharging = s.charging;
        requests.calls.clear();
        mode.evaluate();
        EXPECT_EQ(settings->customChargeLimit, s.limit);
        EXPECT_EQ(settings->isStorageModeEnabled, s.storage);
        // A pass is asked for only when the profile changes. A request on every evaluation would
        // show up in the steps that expect an empty list.
        EXPECT_EQ(requests.calls, s.changed ? QStringList{"pass"} : QStringList{});
    }
    const QStringList lines = logLines();
    EXPECT_EQ(lines.count(QStringLiteral("[ADAPTIVE] Night mode: storage limit → 50%")), 1);
    // Twice: from the starting 90 at the first step, and from the night's 50 at 07:00. The night
    // line comes once, although mains and charging went off and on in between.
    EXPECT_EQ(lines.count(QStringLiteral("[ADAPTIVE] Standard: daily protection → 80%")), 2);
}

TEST_F(AdaptiveModeTest, HeatTakesSixtyOnceAndTheRunningModesAndTheSwitchStopIt) {
    AdaptiveMode& mode = makeAdaptive();
    // Noon keeps the night profile out of the test.
    at(12);
    requests.state.thermalState = QStringLiteral("Critical");
    mode.evaluate();
    EXPECT_EQ(settings->customChargeLimit, 60);
    EXPECT_TRUE(settings->isAppleRecommendedMode);
    mode.evaluate(); // already at 60: nothing, no notice, no pass
    // Two evaluations, one pass and one notice: protection is reported when it changes the limit,
    // not for as long as the heat lasts.
    EXPECT_EQ(requests.calls, QStringList{"pass"});
    EXPECT_EQ(notices.heat, 1);
    EXPECT_TRUE(logLines().contains(QStringLiteral("[ADAPTIVE] Thermal protection: limit → 60%")));

    // With the heat gone the standard profile would bring 80 at this hour, so a limit that stays
    // at 60 shows that the evaluation stood back.
    requests.state.thermalState = QStringLiteral("Nominal");
    Reply reply;
    component->startDischargeMode(60, reply.callback());
    // Starting the discharge has made requests of its own, which are dropped before the
    // evaluation.
    requests.calls.clear();
    mode.evaluate();
    EXPECT_EQ(settings->customChargeLimit, 60);
    EXPECT_TRUE(requests.calls.isEmpty());
    component->cancelDischargeMode(reply.callback());

    // The discharge was cancelled above, so from here the switch alone keeps adaptive mode from
    // acting.
    settings.amend([](ChargeSettings& s) { s.isAdaptiveModeEnabled = false; });
    requests.calls.clear();
    mode.evaluate();
    EXPECT_EQ(settings->customChargeLimit, 60);
    EXPECT_TRUE(requests.calls.isEmpty());
}

// The calibration recommendation inside adaptive mode: a notice at night on mains without the
// automatic trigger; with it, a start inside the window on mains at most once a day (the
// recommendation otherwise). Storage mode is on before each evaluation, as the night profile keeps
// it: it steps aside for the start, and the run goes on until the case cancels it.
TEST_F(AdaptiveModeTest, ARecommendedCalibrationIsNoticedOrStartedInItsWindow) {
    using Mode = CalibrationAutomationSettings::WindowMode;
    struct Case {
        const char* name;
        std::optional<CalibrationAutomationSettings> automation;
        int hour;
        const char* source;
        bool attemptedHourAgo;
        QStringList notices;
        bool started;
    };
    // The default hours matter only to the custom window; the rows for the system's window leave
    // them as they are.
    const auto trigger = [](Mode mode, int start = 22, int end = 7) {
        CalibrationAutomationSettings s;
        s.isAutoTriggerEnabled = true;
        s.windowMode = mode;
        s.customStartHour = start;
        s.customEndHour = end;
        return std::optional<CalibrationAutomationSettings>(s);
    };
    // The start hour belongs to a custom window and the end hour does not: 22 to 6 is open at 23
    // but shut at 6, and 9 to 17 is shut at 17. A start later than the end runs over midnight, and
    // equal hours keep it open all day. On battery there is neither a start nor a notice, whatever
    // the trigger says.
    const Case cases[] = {
        {"no trigger, 23:00 on mains", std::nullopt, 23, "AC", false, {"No calibration on record"}, false},
        {"no trigger, 12:00 on mains", std::nullopt, 12, "AC", false, {}, false},
        {"no trigger, 23:00 on battery", std::nullopt, 23, "Battery", false, {}, false},
        {"system window, 02:00 on mains", trigger(Mode::systemManaged), 2, "AC", false, {}, true},
        {"system window, 02:00, tried an hour ago",
         trigger(Mode::systemManaged),
         2,
         "AC",
         true,
         {"No calibration on record"},
         false},
        {"system window, 12:00", trigger(Mode::systemManaged), 12, "AC", false, {"No calibration on record"}, false},
        {"system window open on battery", trigger(Mode::systemManaged), 23, "Battery", false, {}, false},
        {"custom 22 to 6 at 23:00", trigger(Mode::custom, 22, 6), 23, "AC", false, {}, true},
        {"custom 22 to 6 at 06:00", trigger(Mode::custom, 22, 6), 6, "AC", false, {"No calibration on record"}, false},
        {"custom 9 to 17 at 12:00", trigger(Mode::custom, 9, 17), 12, "AC", false, {}, true},
        {"custom 9 to 17 at 17:00", trigger(Mode::custom, 9, 17), 17, "AC", false, {"No calibration on record"}, false},
        {"custom 22 to 22 at 15:00", trigger(Mode::custom, 22, 22), 15, "AC", false, {}, true},
        {"trigger off", CalibrationAutomationSettings{}, 23, "AC", false, {"No calibration on record"}, false},
    };
    AdaptiveMode& mode = makeAdaptive();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock is set first, because the attempt an hour ago is reckoned from it.
        at(c.hour);
        if (c.automation)
            calibration->saveAutomationSettings(*c.automation);
        else
            calibration->saveAutomationSettings(CalibrationAutomationSettings{}); // trigger off, as none
        // Two reasons are given, and the expected notices name the first of them.
        calibration->setNeed(5, {"No calibration on record", "Sudden SoC drop detected"});
        preferences.remove(AdaptiveMode::kFailureCountKey);
        if (c.attemptedHourAgo)
            preferences.setDate(AdaptiveMode::kLastAttemptKey, scheduler.wallNow() - std::chrono::hours(1));
        else
            preferences.remove(AdaptiveMode::kLastAttemptKey);
        // Takes the stored attempt and failure count into the running object, so the preferences
        // must be prepared before it.
        mode.probe();
        requests.state.powerSource = QString::fromLatin1(c.source);
        notices.recommended.clear();
        // The log is not emptied between rows, so a start is recognised by one more line than
        // before.
        const qsizetype starts = logLines().filter("[AUTO-CALIB] Window + power met.").size();
        settings.amend([](ChargeSettings& next) { next.isStorageModeEnabled = true; });

        mode.evaluate();
        EXPECT_EQ(notices.recommended, c.notices);
        EXPECT_EQ(logLines().filter("[AUTO-CALIB] Window + power met.").size(), starts + (c.started ? 1 : 0));
        if (c.started) {
            // The attempt is remembered both in the object and in the preferences; the stored one
            // lets the limit of one try a day survive a restart.
            EXPECT_EQ(mode.lastAutoAttemptDate(), scheduler.wallNow());
            EXPECT_EQ(preferences.dateValue(AdaptiveMode::kLastAttemptKey), scheduler.wallNow());
            EXPECT_EQ(preferences.integerValue(AdaptiveMode::kFailureCountKey), 0);
            EXPECT_EQ(calibration->status().phase, CalibrationPhase::chargingToFullFirst);
            // The run saved the standard profile's limit, not the night's, and holds storage off.
            EXPECT_EQ(calibration->status().savedLimit, 80);
            EXPECT_FALSE(settings->isStorageModeEnabled);
            // Ends the run, as adaptive mode would otherwise still find a calibration under way in
            // the next row.
            calibration->cancelCalibration([](bool, const std::optional<QString>&) {});
        }
    }
    EXPECT_TRUE(logLines().contains("[AUTO-CALIB] Window + power met. Starting (score: 5)."));
    EXPECT_TRUE(logLines().contains("[AUTO-CALIB] Window open, skipped: on battery."));
}

// A start the cycle takes ends the refusals in a row; the run then holds the charge, and the night
// profile waits for its end.
TEST_F(AdaptiveModeTest, AnAutomaticStartTheCycleTakesClearsTheRefusals) {
    AdaptiveMode& mode = makeAdaptive();
    CalibrationAutomationSettings automation;
    automation.isAutoTriggerEnabled = true;
    calibration->saveAutomationSettings(automation); // the night, as the system chooses
    calibration->setNeed(5, {"No calibration on record", "Sudden SoC drop detected"});
    // Two refusals are on record, one short of the three that switch the trigger off, and probe
    // takes them in.
    preferences.setInteger(AdaptiveMode::kFailureCountKey, 2);
    mode.probe();
    at(23);
    requests.state.powerSource = QStringLiteral("AC");
    mode.evaluate();
    EXPECT_EQ(calibration->status().phase, CalibrationPhase::chargingToFullFirst);
    // The run holds the limit at 100 although it is 23:00 on mains, where the night profile would
    // set 50 with storage mode on.
    EXPECT_EQ(settings->customChargeLimit, 100);
    EXPECT_FALSE(settings->isStorageModeEnabled);
    EXPECT_EQ(mode.autoCalibrationFailureCount(), 0);
    // The stored count has to be cleared too, or a restart would bring the two old refusals back.
    EXPECT_EQ(preferences.integerValue(AdaptiveMode::kFailureCountKey), 0);
    EXPECT_TRUE(notices.recommended.isEmpty());
}

// Three refused starts in a row switch the trigger off. In the service the cycle and adaptive mode
// see the same discharge, so nothing reaches a refusal; here the cycle sees a discharge of its own.
TEST_F(AdaptiveModeTest, ThreeRefusedStartsInARowSwitchTheTriggerOff) {
    // Called first, because the links of the second discharge need the systemInfo it creates.
    make();
    // A second discharge component on the same machine, which only the calibration cycle will see.
    // It is given no preferences.
    SailingDischarge cycleSees(
        SailingDischarge::Links{.scheduler = scheduler,
                                .log = log,
                                .notices = notices,
                                .charge = requests,
                                .smcQueue = smcQueue,
                                .assertions = machineAssertions,
                                .systemInfo = *systemInfo,
                                .calibrationRunning = [] { return false; },
                                .lifetime = lifetime,
                                .readBattery = [] { return std::optional<BatteryHardwareReading>(); }});
    Reply reply;
    // Makes the cycle refuse to start, while adaptive mode looks at the fixture's idle component
    // and finds no reason to hold back.
    cycleSees.startDischargeMode(60, reply.callback());
    ASSERT_EQ(reply.ok, true);
    AdaptiveMode& mode = makeAdaptive(&cycleSees);
    CalibrationAutomationSettings automation;
    automation.isAutoTriggerEnabled = true;
    automation.windowMode = CalibrationAutomationSettings::WindowMode::custom;
    automation.customStartHour = 22;
    automation.customEndHour = 6;
    calibration->saveAutomationSettings(automation);
    calibration->setNeed(9, {"macOS reports: Check Battery", "Sudden SoC drop detected"});
    requests.state.powerSource = QStringLiteral("AC");
    // Steps of 25 hours get past the limit of one attempt a day and stay in the window from 22 to
    // 6: the first try falls at 23:00, the second at midnight.
    for (int day = 0; day < 2; ++day) {
        at(23);
        scheduler.setWallNow(scheduler.wallNow() + std::chrono::hours(25 * day));
        mode.evaluate();
    }
    EXPECT_EQ(mode.autoCalibrationFailureCount(), 2);
    // Two refusals leave the trigger on; the third is the one that counts.
    EXPECT_TRUE(calibration->status().automationSettings->isAutoTriggerEnabled);

    // A restart in between keeps the count and the attempt.
    AdaptiveMode restarted(adaptiveLinks());
    restarted.probe();
    EXPECT_EQ(restarted.autoCalibrationFailureCount(), 2);
    EXPECT_EQ(restarted.lastAutoAttemptDate(), mode.lastAutoAttemptDate());

    notices.recommended.clear();
    // Another 25 hours, which makes it 01:00 and still inside the window.
    scheduler.setWallNow(scheduler.wallNow() + std::chrono::hours(25));
    restarted.evaluate();
    EXPECT_EQ(restarted.autoCalibrationFailureCount(), 3);
    // A copy that differs in the switch alone, so comparing the whole settings also shows that the
    // mode and the hours 22 and 6 were left as they were.
    CalibrationAutomationSettings off = automation;
    off.isAutoTriggerEnabled = false;
    EXPECT_EQ(calibration->status().automationSettings, off) << "the window is kept";
    EXPECT_TRUE(logLines().contains("[AUTO-CALIB] Auto-trigger self-disabled after 3 consecutive failures."));
    // The list was emptied before the third try, so this one urgent notice is all that the last
    // evaluation sent.
    EXPECT_EQ(notices.recommended,
              QStringList{"urgent: Auto-calibration disabled after 3 failed attempts. Open Brenmoralix to re-enable."});
    // Ends the session of the local discharge before that object goes out of scope.
    cycleSees.cancelDischargeMode(reply.callback());
}

} // namespace
