#include "tests/daemon/ServiceProgramFixture.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>
#include <functional>

#include <csignal>

// Discharge on mains and sailing through the real service and the simulated Mac program: the
// signed application's commands, what the machine is left with when a run ends in every way
// (reached, cancelled, killed, stopped), and the commands it refuses (bad values, a calibration).

namespace {

using service_program::stop;
using service_program::waitUntil;

class DischargeProgram : public service_program::ServiceProgram {
protected:
    // The battery standing still at `charge` on mains, and the service ready for clients.
    void startOnMainsAt(double charge) {
        ASSERT_NO_FATAL_FAILURE(standOnMainsAt(charge));
        ASSERT_NO_FATAL_FAILURE(startAndWait());
    }

    // Sends the commands in one go, as the application; the replies in the order they came, one a
    // line ("discharge=0,Rate limited").
    std::string send(const QStringList& commands) {
        static const QRegularExpression reply(QStringLiteral(
            "^(discharge|cancelDischarge|sail|cancelSailing|calibrate|cancelCalibration)=|^state |^limit="));
        return replies(commands, reply).toStdString();
    }

    // The service's state record as the application sees it ("state percentage=85 discharge=1 ...").
    std::string recordLine() { return send({"--state"}); }
    // Waits until the service has read the charge the test set.
    bool serviceSeesPercent(int charge) {
        const std::string shown = "percentage=" + std::to_string(charge) + " ";
        return waitUntil([&] { return recordLine().find(shown) != std::string::npos; }, 30000);
    }

    static bool forceDischarging() { return battery().value("forceDischarging").toBool(); }
    static bool inflowDisabled() { return battery().value("inflowDisabled").toBool(); }
    // The service's "DisableInflow" assertion, as `pmset -g assertions` lists it.
    static bool assertionListed() {
        return pmsetAssertions().contains(QStringLiteral(" DisableInflow named: \"BrenmoralixDischarge\""));
    }
    // Once the service's start-up writes are through (CH0I cleared, then the limit), the SMC's
    // write log starts afresh.
    static void clearSmcLogAfterStartUp() {
        ASSERT_TRUE(waitUntil([] { return serviceLog().contains(QStringLiteral("[STARTUP] CHLS synced")); }, 30000))
            << serviceLog().toStdString();
        ASSERT_TRUE(simctl({"smc", "log", "--clear"}));
    }
    static bool holdsDisableInflow() {
        const QJsonArray held = machineState().value("assertions").toArray();
        return std::any_of(held.begin(), held.end(), [](const QJsonValue& assertion) {
            return assertion["type"] == QStringLiteral("DisableInflow");
        });
    }
    // The battery standing still at `charge` on mains, the service started by the machine's service
    // manager (which starts it again after a kill) and the application's limit of 75 % in force.
    void startManagedOnMainsAt(double charge) {
        ASSERT_NO_FATAL_FAILURE(standOnMainsAt(charge));
        ASSERT_TRUE(simctl({"launchd", "install", testsupport::buildDir() + "/Brenmoralix.app"}));
        ASSERT_TRUE(waitUntil([] { return serviceLog().contains(service_program::kStartedLine); }, 60000))
            << serviceLog().toStdString();
        application_ = signedApplicationClient();
        ASSERT_TRUE(sendSettings(application_, {"--limit", "75"}));
        ASSERT_TRUE(waitUntil([] { return smcKey("CHLS") == QStringLiteral("4b"); }, 30000))
            << serviceLog().toStdString();
    }
    // The process id of the service the service manager runs; 0 while none runs.
    static int managedServicePid() {
        QString text;
        EXPECT_TRUE(simctl({"launchd"}, &text));
        const QJsonArray jobs = QJsonDocument::fromJson(text.toUtf8()).object().value("jobs").toArray();
        return jobs.isEmpty() ? 0 : jobs.first().toObject().value("pid").toInt();
    }

    // Nothing of a discharge is left on the machine.
    static void expectNoDischargeLeft() {
        EXPECT_FALSE(forceDischarging());
        EXPECT_FALSE(inflowDisabled());
        EXPECT_FALSE(holdsDisableInflow());
        EXPECT_FALSE(assertionListed());
    }
};

// On mains at 85 % with a limit of 60: the battery falls with the plug in, the discharge ends at 60
// and charging stays off there; a second run, cancelled half way, leaves no discharge behind.
TEST_F(DischargeProgram, FallsToTheTargetWithThePlugInAndACancelledRunLeavesNothingOn) {
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(85));
    ASSERT_TRUE(simctl({"load", "40"})); // so that a point goes in about a simulated minute
    ASSERT_TRUE(sendSettings(application_, {"--limit", "60"}));
    ASSERT_TRUE(waitUntil([] { return inhibited(); }, 30000)) << serviceLog().toStdString();

    ASSERT_EQ(send({"--discharge", "60", "--state"}),
              "discharge=1,\nstate percentage=85 discharge=1 sailing=0 sailingState=idle");
    EXPECT_TRUE(forceDischarging());
    EXPECT_TRUE(inflowDisabled());
    EXPECT_TRUE(assertionListed());

    // Fast down to near the target, then slowly enough that the service sees every point.
    ASSERT_TRUE(simctl({"speed", "60"}));
    ASSERT_TRUE(waitUntil([] { return percent() <= 63; }, 120000)) << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "5"}));
    ASSERT_TRUE(waitUntil([] { return serviceLog().contains(QStringLiteral("[DISCHARGE] Target 60% reached at SoC")); },
                          120000))
        << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "0"}));
    EXPECT_GE(percent(), 59);
    EXPECT_LT(percent(), 61);
    ASSERT_TRUE(waitUntil([] { return !forceDischarging(); }, 10000));
    expectNoDischargeLeft();
    EXPECT_NE(recordLine().find(" discharge=0 "), std::string::npos) << recordLine();
    // Held there: half an hour later charging is still off and the charge where it stopped.
    EXPECT_TRUE(inhibited());
    const double held = percent();
    ASSERT_TRUE(simctl({"run-for", "1800"}));
    EXPECT_TRUE(inhibited());
    EXPECT_NEAR(percent(), held, 0.1);

    // The second run, cancelled half way down.
    ASSERT_TRUE(simctl({"charge", "85"}));
    ASSERT_TRUE(serviceSeesPercent(85)) << recordLine();
    ASSERT_EQ(send({"--discharge", "60"}), "discharge=1,");
    ASSERT_TRUE(simctl({"speed", "60"}));
    ASSERT_TRUE(waitUntil([] { return percent() <= 73; }, 120000)) << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "0"}));
    ASSERT_EQ(send({"--cancel-discharge"}), "cancelDischarge=1,");
    ASSERT_TRUE(waitUntil([] { return !forceDischarging(); }, 10000));
    expectNoDischargeLeft();
    EXPECT_TRUE(serviceLog().contains(QStringLiteral("[DISCHARGE] Cancelled by user at SoC")));
    const double cancelledAt = percent();
    ASSERT_TRUE(simctl({"run-for", "1800"}));
    EXPECT_TRUE(inhibited());
    EXPECT_NEAR(percent(), cancelledAt, 0.1);
}

// Sailing 80/5 under a limit of 100: charging pauses at 80, the charge drifts down through the band
// off mains, and below 75 charging resumes on mains; the application sees the pause.
TEST_F(DischargeProgram, SailingPausesAtItsLimitAndResumesBelowItsBand) {
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(78));
    ASSERT_TRUE(sendSettings(application_, {"--limit", "100"}));
    ASSERT_TRUE(waitUntil([] { return !inhibited(); }, 30000)) << serviceLog().toStdString();
    ASSERT_EQ(send({"--sail", "80", "5", "--state"}),
              "sail=1,\nstate percentage=78 discharge=0 sailing=1 sailingState=idle");

    ASSERT_TRUE(simctl({"speed", "30"}));
    ASSERT_TRUE(waitUntil([] { return inhibited(); }, 90000)) << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "0"}));
    EXPECT_GE(percent(), 80);
    EXPECT_LT(percent(), 81.5);
    EXPECT_TRUE(waitUntil([&] { return recordLine().find(" sailingState=paused") != std::string::npos; }, 20000))
        << recordLine() << serviceLog().toStdString();

    ASSERT_TRUE(simctl({"unplug"}));
    ASSERT_TRUE(simctl({"load", "40"}));
    ASSERT_TRUE(simctl({"speed", "60"}));
    ASSERT_TRUE(waitUntil([] { return percent() < 74.5; }, 60000)) << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "0"}));
    ASSERT_TRUE(waitUntil([&] { return recordLine().find(" sailingState=idle") != std::string::npos; }, 30000))
        << recordLine();
    ASSERT_TRUE(simctl({"plug", "96"}));
    EXPECT_TRUE(waitUntil([] { return !inhibited(); }, 30000)) << serviceLog().toStdString();
    EXPECT_EQ(send({"--cancel-sailing"}), "cancelSailing=1,");
}

// A force-discharge left on with no discharge kept (a run of another program, or of a service that
// kept none) is switched off at the start before the first decision reaches the SMC. A discharge the
// killed service was running is taken up instead, with its key and assertion.
TEST_F(DischargeProgram, ARestartAfterAKillSwitchesOffALeftoverForceDischargeAndTakesUpAKeptOne) {
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(85));
    ASSERT_EQ(send({"--discharge", "60"}), "discharge=1,");
    ASSERT_TRUE(forceDischarging());

    service_.kill();
    ASSERT_TRUE(service_.waitForFinished(15000));
    ASSERT_TRUE(waitUntil([] { return !holdsDisableInflow(); }, 10000));
    ASSERT_TRUE(forceDischarging()) << "the killed run left nothing to clear";
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    EXPECT_TRUE(serviceLog().contains(QStringLiteral("[DISCHARGE] Resumed after a restart: target 60%.")))
        << serviceLog().toStdString();
    EXPECT_TRUE(waitUntil([] { return forceDischarging() && holdsDisableInflow(); }, 10000))
        << serviceLog().toStdString();
    EXPECT_NE(recordLine().find(" discharge=1 "), std::string::npos) << recordLine();
    ASSERT_EQ(send({"--cancel-discharge"}), "cancelDischarge=1,");
    ASSERT_TRUE(waitUntil([] { return !forceDischarging(); }, 10000));

    service_.kill();
    ASSERT_TRUE(service_.waitForFinished(15000));
    ASSERT_TRUE(simctl({"smc", "write", "CH0I", "01"}));
    ASSERT_TRUE(forceDischarging());
    ASSERT_TRUE(simctl({"smc", "log", "--clear"}));

    ASSERT_NO_FATAL_FAILURE(startAndWait());
    ASSERT_TRUE(waitUntil([] { return !forceDischarging(); }, 10000)) << serviceLog().toStdString();
    EXPECT_TRUE(serviceLog().contains(
        QStringLiteral("[DISCHARGE] Force-discharge left on by an earlier run — switching it off.")));
    // Above the default limit the first pass switches charging off (CHTE): CH0I went off before.
    ASSERT_TRUE(waitUntil([] { return smcWrites().join(' ').contains(QStringLiteral("CHTE=")); }, 30000))
        << serviceLog().toStdString();
    const QStringList writes = smcWrites();
    const qsizetype cleared = writes.indexOf(QStringLiteral("CH0I=00"));
    const qsizetype firstDecision = writes.indexOf(QRegularExpression(QStringLiteral("CHTE=.*")));
    EXPECT_GE(cleared, 0) << writes.join(' ').toStdString();
    EXPECT_LT(cleared, firstDecision) << writes.join(' ').toStdString();
    EXPECT_FALSE(writes.contains(QStringLiteral("CH0I=01"))) << writes.join(' ').toStdString();
    expectNoDischargeLeft();
}

// The orderly stop during a discharge puts every key back to the factory values.
TEST_F(DischargeProgram, SigtermDuringADischargeLeavesFactoryKeys) {
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(85));
    ASSERT_EQ(send({"--discharge", "60"}), "discharge=1,");
    ASSERT_TRUE(forceDischarging());

    stop(service_);
    EXPECT_EQ(service_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service_.exitCode(), 0);
    EXPECT_EQ(smcKey("CH0I"), QStringLiteral("00"));
    EXPECT_EQ(smcKey("BCLM"), QStringLiteral("64"));
    EXPECT_EQ(smcKey("CHLS"), QStringLiteral("64"));
    EXPECT_EQ(smcKey("CHTE"), QStringLiteral("00 00 00 00"));
    EXPECT_FALSE(inhibited());
    expectNoDischargeLeft();
}

// Killed during a discharge under the machine's service manager: the manager's step after the end
// lifts the forcing keys at once, even when the service does not come back, and leaves the limit in
// force in place: the battery is no longer forced down, nor charged past that limit while nobody is
// in charge.
TEST_F(DischargeProgram, AKillDuringADischargeIsUndoneByTheServiceManagerAndTheLimitStays) {
    ASSERT_NO_FATAL_FAILURE(startManagedOnMainsAt(85));
    ASSERT_EQ(send({"--discharge", "60"}), "discharge=1,");
    ASSERT_TRUE(forceDischarging());
    ASSERT_EQ(smcKey("CH0I"), QStringLiteral("01"));

    const int pid = managedServicePid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(simctl({"launchd", "fail-start", "on"}));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(waitUntil([] { return smcKey("CH0I") == QStringLiteral("00"); }, 30000)) << serviceLog().toStdString();
    EXPECT_EQ(smcKey("CHTE"), QStringLiteral("00 00 00 00"));
    EXPECT_FALSE(forceDischarging());
    EXPECT_FALSE(inhibited());
    // The limit in force when it was killed (the discharge's target) stays.
    EXPECT_EQ(smcKey("BCLM"), QStringLiteral("3c"));
    EXPECT_EQ(smcKey("CHLS"), QStringLiteral("3c"));
    EXPECT_EQ(managedServicePid(), 0) << "nothing started it again";

    // Down to 50 and an hour on mains with nobody in charge: the firmware holds the limit.
    ASSERT_TRUE(simctl({"charge", "50"}));
    ASSERT_TRUE(simctl({"run-for", "3600"}));
    EXPECT_LE(percent(), 60.5);
    EXPECT_GE(percent(), 59);
}

// The service killed under the machine's service manager in every state it can be in, one after
// another on one machine: while it is away, the step after its end has lifted the forcing keys and
// left the limit where it was (BCLM and CHLS as before the kill); once it is back, it holds the
// user's limit and has taken up what it was doing.
TEST_F(DischargeProgram, AKillInEveryStateKeepsTheLimitAndTheWorkGoesOnAfterTheRestart) {
    ASSERT_NO_FATAL_FAILURE(startManagedOnMainsAt(70));
    ASSERT_TRUE(simctl({"load", "30"}));
    const auto reached = [](const char* line) {
        return waitUntil([line] { return serviceLog().contains(QString::fromUtf8(line)); }, 180000);
    };
    const struct {
        const char* state;
        // Brings the machine and the service into the state.
        std::function<void()> enter;
        // What the service's record says once it is back ("state ..." of the test client).
        const char* resumed;
        // Ends the state again.
        QStringList leave;
    } rows[] = {
        {"charging",
         [] {
             ASSERT_TRUE(simctl({"charge", "70"}));
         },
         "discharge=0 sailing=0",
         {}},
        {"holding",
         [] {
             ASSERT_TRUE(simctl({"charge", "76"}));
         },
         "discharge=0 sailing=0",
         {}},
        {"discharging",
         [this] {
             ASSERT_TRUE(simctl({"charge", "85"}));
             ASSERT_TRUE(waitUntil([this] { return recordLine().find("percentage=85 ") != std::string::npos; }, 30000));
             ASSERT_EQ(send({"--discharge", "60"}), "discharge=1,");
         },
         "discharge=1 sailing=0",
         {"--cancel-discharge"}},
        {"sailing",
         [this] {
             ASSERT_EQ(send({"--sail", "80", "5"}), "sail=1,");
         },
         "discharge=0 sailing=1",
         {"--cancel-sailing"}},
        {"calibration, first charge",
         [this] {
             ASSERT_TRUE(simctl({"charge", "70"}));
             ASSERT_EQ(send({"--calibrate"}), "calibrate=1,");
         },
         "discharge=0 sailing=0",
         {}},
        {"calibration, discharge",
         [&] {
             ASSERT_TRUE(simctl({"speed", "400"}));
             ASSERT_TRUE(reached("[CALIBRATION] Phase 2 (dischargingToLow) started."));
         },
         "discharge=0 sailing=0",
         {}},
        {"calibration, second charge",
         [&] {
             ASSERT_TRUE(simctl({"speed", "400"}));
             ASSERT_TRUE(reached("[CALIBRATION] Phase 3 (chargingToFullSecond) started."));
         },
         "discharge=0 sailing=0",
         {}},
        {"calibration, rest",
         [&] {
             ASSERT_TRUE(simctl({"speed", "400"}));
             ASSERT_TRUE(reached("[CALIBRATION] Phase 3 complete. Advancing to restingAtFull (60 min)."));
         },
         "discharge=0 sailing=0",
         {"--cancel-calibration"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state);
        ASSERT_NO_FATAL_FAILURE(row.enter());
        ASSERT_TRUE(simctl({"speed", "0"}));
        const std::string before = send({"--limit-state"});
        const QString bclm = smcKey("BCLM");
        const QString chls = smcKey("CHLS");
        const qsizetype starts = serviceLog().count(service_program::kStartedLine);
        const int pid = managedServicePid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        // Away: the forcing keys lifted, the limit left in place.
        ASSERT_TRUE(waitUntil([&] { return managedServicePid() != pid && !forceDischarging() && !inhibited(); }, 30000))
            << QJsonDocument(machineState()).toJson().toStdString();
        EXPECT_EQ(smcKey("BCLM"), bclm);
        EXPECT_EQ(smcKey("CHLS"), chls);
        // Back, with the user's limit and the work it was doing.
        ASSERT_TRUE(waitUntil([&] { return serviceLog().count(service_program::kStartedLine) > starts; }, 60000))
            << serviceLog().toStdString();
        EXPECT_EQ(send({"--limit-state"}), before);
        EXPECT_NE(recordLine().find(row.resumed), std::string::npos) << recordLine();
        if (!row.leave.isEmpty())
            send(row.leave);
    }
    ASSERT_TRUE(waitUntil([] { return smcKey("CHLS") == QStringLiteral("4b"); }, 30000))
        << QJsonDocument(machineState()).toJson().toStdString();
    EXPECT_EQ(send({"--limit-state"}), "limit=75 phase=idle");
}

// Out-of-range targets and bands, and cancels with nothing to cancel, get their reasons and leave
// the machine as it was; none of them uses up the rate-limit window of its command.
TEST_F(DischargeProgram, RefusedCommandsAnswerTheirReasonChangeNothingAndLeaveTheirWindow) {
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(15));
    ASSERT_NO_FATAL_FAILURE(clearSmcLogAfterStartUp());
    // 5 is taken as 20, 150 and a value that is not a number as 99: all at or above the charge.
    EXPECT_EQ(send({"--discharge", "5", "--discharge", "150", "--discharge", "nan", "--sail", "20", "25",
                    "--cancel-discharge", "--cancel-sailing"}),
              "discharge=0,Already at or below target 20%. Not starting.\n"
              "discharge=0,Already at or below target 99%. Not starting.\n"
              "discharge=0,Already at or below target 99%. Not starting.\n"
              "sail=0,Hysteresis (20.0%) must be less than limit (20.0%).\n"
              "cancelDischarge=0,No active discharge session.\n"
              "cancelSailing=0,No active sailing mode session.");
    EXPECT_FALSE(inhibited());
    expectNoDischargeLeft();
    EXPECT_FALSE(smcWrites().join(' ').contains(QStringLiteral("CH0I"))) << smcWrites().join(' ').toStdString();

    // At 85 % a refused start leaves the window to the next one, which starts; the one after it
    // is within the window. Sailing likewise, refused first because the discharge runs.
    ASSERT_TRUE(simctl({"charge", "85"}));
    ASSERT_TRUE(serviceSeesPercent(85)) << recordLine();
    // A refusal says when to try again; how many seconds are left depends on the machine's speed.
    EXPECT_EQ(QString::fromStdString(send({"--discharge", "150", "--discharge", "60", "--discharge", "70", "--sail",
                                           "80", "5", "--cancel-discharge", "--sail", "80", "5", "--sail", "80", "5"}))
                  .replace(QRegularExpression(QStringLiteral("Rate limited — try again in ([1-9]|10) s")),
                           QStringLiteral("Rate limited — try again in N s"))
                  .toStdString(),
              "discharge=0,Already at or below target 99%. Not starting.\n"
              "discharge=1,\n"
              "discharge=0,Rate limited — try again in N s\n"
              "sail=0,Cannot start sailing mode: discharge is active.\n"
              "cancelDischarge=1,\n"
              "sail=1,\n"
              "sail=0,Rate limited — try again in N s");
    ASSERT_TRUE(waitUntil([] { return !forceDischarging(); }, 10000));
    expectNoDischargeLeft();
}

// While a calibration runs, a discharge and sailing are refused with their reason and nothing of
// them reaches the machine.
TEST_F(DischargeProgram, ACalibrationRunRefusesDischargeAndSailing) {
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(85));
    ASSERT_NO_FATAL_FAILURE(clearSmcLogAfterStartUp());
    EXPECT_EQ(send({"--calibrate", "--discharge", "60", "--sail", "80", "5", "--state"}),
              "calibrate=1,\n"
              "discharge=0,Cannot start discharge: calibration in progress.\n"
              "sail=0,Cannot start sailing mode: calibration in progress.\n"
              "state percentage=85 discharge=0 sailing=0 sailingState=idle");
    expectNoDischargeLeft();
    EXPECT_FALSE(smcWrites().contains(QStringLiteral("CH0I=01"))) << smcWrites().join(' ').toStdString();
    const QString log = serviceLog();
    EXPECT_TRUE(log.contains(QStringLiteral("[DISCHARGE] Cannot start discharge: calibration in progress.")));
    EXPECT_TRUE(log.contains(QStringLiteral("[SAILING] Cannot start sailing mode: calibration in progress.")));
}

} // namespace
