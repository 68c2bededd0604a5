#include "tests/daemon/ServiceProgramFixture.h"

// The service holding the simulated Mac program's battery at its limit (at high speed), and
// following the settings the signed application sends.

namespace {

using service_program::stop;
using service_program::waitUntil;

class ChargeControlProgram : public service_program::ServiceProgram {
protected:
    void SetUp() override { startMachine("apple-silicon", "30"); }
};

TEST_F(ChargeControlProgram, HoldsTheSimulatedMacAtItsLimit) {
    // The battery waits (speed 0) until the service has put its limit on the SMC, so it cannot charge
    // past the limit while a slow machine is still starting the service.
    ASSERT_TRUE(simctl({"speed", "0"}));
    ASSERT_TRUE(simctl({"charge", "76"}));
    ASSERT_TRUE(simctl({"plug", "96"}));
    startService();
    ASSERT_TRUE(
        waitUntil([] { return serviceLog().contains(QStringLiteral("CHLS synced to stored limit 80%")); }, 60000))
        << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "30"}));

    // It charges to 80 and stops there, with charging inhibited on the SMC.
    ASSERT_TRUE(waitUntil([] { return inhibited(); }, 90000)) << serviceLog().toStdString();
    const double held = percent();
    EXPECT_GE(held, 80);
    EXPECT_LT(held, 82);

    // Below 78 on mains, charging resumes. The battery stands still until the test has seen it, so
    // that it cannot reach the limit again before the next step is set up.
    ASSERT_TRUE(simctl({"speed", "0"}));
    ASSERT_TRUE(simctl({"charge", "77"}));
    ASSERT_TRUE(waitUntil([] { return !inhibited(); }, 60000)) << serviceLog().toStdString();

    // Another client holds the SMC when the battery reaches the limit again: the service backs off
    // and still stops there.
    ASSERT_TRUE(simctl({"fault", "exclusive", "3"}));
    ASSERT_TRUE(simctl({"speed", "30"}));
    ASSERT_TRUE(waitUntil([] { return inhibited(); }, 90000)) << serviceLog().toStdString();
    const QString log = serviceLog();
    EXPECT_TRUE(log.contains(QStringLiteral("[HARDWARE] SMC exclusive access (attempt 1/6) — retrying in 0.20s")))
        << log.toStdString();
    EXPECT_GE(percent(), 80);

    stop(service_);
    EXPECT_EQ(service_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service_.exitCode(), 0);
}

TEST_F(ChargeControlProgram, AnSmcLostInTheMiddleOfARunIsOpenedAgainAndTheDecisionWrittenAgain) {
    const QString application = signedApplicationClient();
    ASSERT_TRUE(simctl({"speed", "0"}));
    ASSERT_TRUE(simctl({"charge", "85"}));
    ASSERT_TRUE(simctl({"plug", "96"}));
    startService();
    ASSERT_TRUE(waitUntil([] { return inhibited(); }, 60000)) << serviceLog().toStdString();
    // Within the hysteresis band nothing is written: charging stays off as it was decided.
    ASSERT_TRUE(simctl({"charge", "79"}));
    ASSERT_TRUE(waitUntil([] { return serviceLog().contains(QStringLiteral("State Change: 79%")); }, 30000))
        << serviceLog().toStdString();

    // The SMC restarts under the service, stays away for a while and comes back at its factory
    // values: charging allowed, no limit. The service finds out at its next SMC call (the
    // application's probe), not from a pass, which decides nothing new within the band.
    ASSERT_TRUE(simctl({"fault", "no-service", "on"}));
    ASSERT_TRUE(simctl({"fault", "connection-lost"}));
    ASSERT_TRUE(simctl({"smc", "write", "CHTE", "00", "00", "00", "00"}));
    ASSERT_TRUE(simctl({"smc", "write", "BCLM", "64"}));
    QString output;
    EXPECT_EQ(service_program::runToEnd(application, {}, &output), 0) << output.toStdString();
    ASSERT_TRUE(
        waitUntil([] { return serviceLog().contains(QStringLiteral("Persistent SMC connection lost")); }, 30000))
        << serviceLog().toStdString();
    // Tried again with the back-off of a failed open.
    ASSERT_TRUE(waitUntil([] { return serviceLog().contains(QStringLiteral("(next try in 4 s)")); }, 30000))
        << serviceLog().toStdString();
    EXPECT_FALSE(inhibited());

    // Back, it gets the decision in force again: charging off and the limit.
    ASSERT_TRUE(simctl({"fault", "no-service", "off"}));
    ASSERT_TRUE(waitUntil([] { return inhibited(); }, 30000)) << serviceLog().toStdString();
    QString bclm;
    ASSERT_TRUE(simctl({"smc", "read", "BCLM"}, &bclm));
    EXPECT_TRUE(bclm.contains(QStringLiteral("\"50\""))) << bclm.toStdString();
    EXPECT_EQ(serviceLog().count(QStringLiteral("Persistent SMC connection lost")), 1) << serviceLog().toStdString();
}

TEST_F(ChargeControlProgram, FollowsTheSettingsTheApplicationSends) {
    const QString application = signedApplicationClient();
    // The battery stands still (speed 0) wherever an outcome depends on where it is when the service
    // acts, and charges fast (speed 60) only on the way to a level the service must stop at. So the
    // outcome does not depend on how quickly this machine starts the programs.
    ASSERT_TRUE(simctl({"speed", "0"}));
    // Above the default limit of 80 the service stops charging as soon as it starts. 87 is below the
    // recharge point (90 minus the hysteresis of 2) of the limit sent next.
    ASSERT_TRUE(simctl({"charge", "87"}));
    ASSERT_TRUE(simctl({"plug", "96"}));
    startService();
    ASSERT_TRUE(waitUntil([] { return inhibited(); }, 60000)) << serviceLog().toStdString();

    // A new limit of 90: the pass the record runs resumes charging at once, and the battery charges to
    // 90 and stops there.
    ASSERT_TRUE(sendSettings(application, {"--limit", "90"}));
    ASSERT_TRUE(waitUntil([] { return !inhibited(); }, 30000)) << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "60"}));
    ASSERT_TRUE(waitUntil([] { return inhibited(); }, 60000)) << serviceLog().toStdString();
    EXPECT_GE(percent(), 90);
    EXPECT_LT(percent(), 91);
    EXPECT_TRUE(serviceLog().contains(QStringLiteral("Settings update request received. Validating...")));

    // A temporary override charges past the limit; switched off halfway, it gives way to the limit at once.
    ASSERT_TRUE(sendSettings(application, {"--limit", "90", "--override", "on"}));
    ASSERT_TRUE(waitUntil([] { return !inhibited(); }, 30000)) << serviceLog().toStdString();
    ASSERT_TRUE(waitUntil([] { return percent() >= 92; }, 60000)) << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "0"}));
    const double halfway = percent();
    ASSERT_TRUE(sendSettings(application, {"--limit", "90", "--override", "off"}));
    ASSERT_TRUE(waitUntil([] { return inhibited(); }, 30000)) << serviceLog().toStdString();
    EXPECT_EQ(percent(), halfway);

    // Left on, it tops up to 100, where the service ends it by itself.
    ASSERT_TRUE(simctl({"charge", "98.5"}));
    ASSERT_TRUE(sendSettings(application, {"--limit", "90", "--override", "on"}));
    ASSERT_TRUE(waitUntil([] { return !inhibited(); }, 30000)) << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "60"}));
    ASSERT_TRUE(waitUntil([] { return percent() >= 100; }, 60000)) << serviceLog().toStdString();
    // The service may see the full battery only at its next reading.
    ASSERT_TRUE(waitUntil([] { return inhibited(); }, 30000)) << serviceLog().toStdString();

    // The application switches it off; from below the recharge point the battery charges back to 90
    // and stops there. The service notices the lower charge at its next reading.
    ASSERT_TRUE(simctl({"speed", "0"}));
    ASSERT_TRUE(sendSettings(application, {"--limit", "90", "--override", "off"}));
    EXPECT_TRUE(inhibited());
    ASSERT_TRUE(simctl({"charge", "87"}));
    ASSERT_TRUE(waitUntil([] { return !inhibited(); }, 30000)) << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "60"}));
    ASSERT_TRUE(waitUntil([] { return inhibited(); }, 60000)) << serviceLog().toStdString();
    EXPECT_GE(percent(), 90);
    EXPECT_LT(percent(), 91);
}

} // namespace
