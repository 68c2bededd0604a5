#include "BrenmoralixDaemon/control/NativeLimitObserver.h"
#include "BrenmoralixDaemon/smc/MachineSelection.h"
#include "platform/prefs/FilePreferences.h"
#include "tests/daemon/ServiceProgramFixture.h"
#include "tests/platform/logind/MockLogind.h"
#include "tests/support/PowerSupplyTestBed.h"

#include <QRegularExpression>

#include <csignal>

// The real service program on a laptop's battery: umockdev's test bed stands in for /sys, with the
// battery as three kinds of driver lay it out. The test plays the battery (its charge, the plug)
// and reads back what the service wrote.

namespace {

using Battery = PowerSupplyTestBed::Battery;
using service_program::stop;
using service_program::waitUntil;

const QString kBat = QStringLiteral("BAT0");

class PowerSupplyProgram : public service_program::ServiceProgram {
protected:
    // BRX_ROOT keeps the service's files in the test's root; the machine is asked for outright. The
    // system bus is one with no logind unless a test starts its own: never the machine's.
    PowerSupplyProgram() {
        qputenv("BRX_MACHINE", "power-supply");
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + QDir(root_.path()).filePath("no-system-bus").toUtf8());
    }
    ~PowerSupplyProgram() override {
        qunsetenv("BRX_MACHINE");
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    // The test bed with its battery at `charge` on mains, and the service ready for clients.
    void startOnMainsAt(Battery battery, int charge) {
        bed_.emplace(battery);
        bed_->setCharge(charge, QStringLiteral("Charging"));
        ASSERT_NO_FATAL_FAILURE(startAndWait());
    }

    std::optional<QString> attribute(const char* name) { return bed_->attribute(kBat, QString::fromLatin1(name)); }
    // The bound outlasts the service's first 60 s read-back, which is what first writes the limit
    // when the battery is found charging below it.
    bool attributeBecomes(const char* name, const QString& value, int milliseconds = 150000) {
        return waitUntil([&] { return attribute(name) == value; }, milliseconds);
    }

    static QString controlTool() {
        return testsupport::buildDir() + QStringLiteral("/Brenmoralix.app/Contents/MacOS/brenmoralixctl");
    }

    std::optional<PowerSupplyTestBed> bed_;
};

const QString kInhibited = QStringLiteral("auto [inhibit-charge] force-discharge");
const QString kAuto = QStringLiteral("[auto] inhibit-charge force-discharge");
const QString kDischarging = QStringLiteral("auto inhibit-charge [force-discharge]");

// Held at 80 through the end threshold and the inhibit, charging again below the band, another
// program's threshold put back, and the laptop's own values given back when the service stops.
TEST_F(PowerSupplyProgram, HoldsTheBatteryAtItsLimitPutsBackAnOutsideChangeAndGivesTheOriginalsBack) {
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(Battery::FullControl, 76));
    EXPECT_TRUE(serviceLog().contains(
        "[STARTUP] Machine: Linux power-supply class, battery BAT0 (BRX_MACHINE=power-supply) — controls: end "
        "threshold, start threshold, inhibit-charge, force-discharge"))
        << serviceLog().toStdString();
    ASSERT_TRUE(attributeBecomes("charge_control_end_threshold", "80")) << serviceLog().toStdString();
    EXPECT_EQ(attribute("charge_control_start_threshold"), "78");

    // The battery reaches the limit: the kernel's event brings the reading, and charging stops.
    bed_->setCharge(80, QStringLiteral("Charging"));
    ASSERT_TRUE(attributeBecomes("charge_behaviour", kInhibited)) << serviceLog().toStdString();
    // Below the band on mains, charging resumes.
    bed_->setCharge(77, QStringLiteral("Not charging"));
    ASSERT_TRUE(attributeBecomes("charge_behaviour", kAuto)) << serviceLog().toStdString();

    // Another program sets its own limit: the service puts the user's back (at its next write or,
    // at the latest, the minute's read-back).
    bed_->setAttribute(kBat, QStringLiteral("charge_control_end_threshold"), QStringLiteral("95"));
    ASSERT_TRUE(attributeBecomes("charge_control_end_threshold", "95", 10000));
    ASSERT_TRUE(attributeBecomes("charge_control_end_threshold", "80", 150000)) << serviceLog().toStdString();

    stop(service_);
    EXPECT_EQ(service_.exitCode(), 0);
    EXPECT_EQ(attribute("charge_control_end_threshold"), "100");
    EXPECT_EQ(attribute("charge_control_start_threshold"), "0");
    EXPECT_EQ(attribute("charge_behaviour"), kAuto);
    EXPECT_FALSE(QFileInfo::exists(originalThresholdsFile()));
}

// A plug-in or a gauge step sends its events a moment apart: the second, within a second of the
// reading the first brought, is read at the end of that second, not left to the 10 s poll.
TEST_F(PowerSupplyProgram, AnEventSoonAfterAReadingIsReadAtTheEndOfTheQuietInterval) {
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(Battery::FullControl, 76));
    ASSERT_TRUE(attributeBecomes("charge_control_end_threshold", "80")) << serviceLog().toStdString();
    bed_->setCharge(79, QStringLiteral("Charging"));
    ASSERT_TRUE(waitUntil([] { return serviceLog().contains(QStringLiteral("State Change: 79%")); }, 60000))
        << serviceLog().toStdString();
    waitUntil([] { return false; }, 300);
    bed_->setCharge(80, QStringLiteral("Charging"));
    // The poll would come up to ten seconds later.
    EXPECT_TRUE(attributeBecomes("charge_behaviour", kInhibited, 5000)) << serviceLog().toStdString();
}

// A zone that heats past its passive trip and cools again without a word is found at the battery's
// next poll: charging pauses while it is hot and goes on once it has cooled.
TEST_F(PowerSupplyProgram, AThermalZoneThatSendsNoEventIsReadAtTheBatterysPoll) {
    bed_.emplace(Battery::FullControl);
    bed_->addThermalZone(45000);
    bed_->setCharge(70, QStringLiteral("Charging"));
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    ASSERT_TRUE(waitUntil([] { return serviceLog().contains(QStringLiteral("State Change: 70%")); }, 60000))
        << serviceLog().toStdString();
    ASSERT_EQ(attribute("charge_behaviour"), kAuto);

    bed_->setZoneTemperature(100000, false);
    ASSERT_TRUE(attributeBecomes("charge_behaviour", kInhibited, 60000)) << serviceLog().toStdString();
    // The battery shows the pause, as the kernel's does (no event of its own needed).
    bed_->setAttribute(kBat, QStringLiteral("status"), QStringLiteral("Not charging"));
    bed_->setZoneTemperature(45000, false);
    EXPECT_TRUE(attributeBecomes("charge_behaviour", kAuto, 60000)) << serviceLog().toStdString();
}

// Found charging below the limit with the firmware's own threshold above it: the user's limit is
// written at start, not at the first minute's read-back, so that a service ending in that minute does
// not leave the firmware charging to 95.
TEST_F(PowerSupplyProgram, TheLimitIsWrittenAtStartWhenTheThresholdIsAboveIt) {
    bed_.emplace(Battery::FullControl);
    bed_->setAttribute(kBat, QStringLiteral("charge_control_end_threshold"), QStringLiteral("95"));
    bed_->setAttribute(kBat, QStringLiteral("charge_control_start_threshold"), QStringLiteral("40"));
    bed_->setCharge(76, QStringLiteral("Charging"));
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    // Well within the minute, with room for a loaded machine.
    EXPECT_TRUE(attributeBecomes("charge_control_end_threshold", "80", 20000)) << serviceLog().toStdString();
    EXPECT_TRUE(attributeBecomes("charge_control_start_threshold", "78", 20000)) << serviceLog().toStdString();
}

// The firmware's recharge band is the user's: the start threshold sits the user's band below the
// limit, and follows the band when the user changes it.
TEST_F(PowerSupplyProgram, TheStartThresholdFollowsTheUsersRechargeBand) {
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(Battery::FullControl, 76));
    ASSERT_TRUE(attributeBecomes("charge_control_end_threshold", "80")) << serviceLog().toStdString();
    ASSERT_TRUE(sendSettings(application_, {"--limit", "80", "--hysteresis", "6"}));
    EXPECT_TRUE(attributeBecomes("charge_control_start_threshold", "74")) << serviceLog().toStdString();
    ASSERT_TRUE(sendSettings(application_, {"--limit", "85", "--hysteresis", "3"}));
    EXPECT_TRUE(attributeBecomes("charge_control_end_threshold", "85")) << serviceLog().toStdString();
    EXPECT_TRUE(attributeBecomes("charge_control_start_threshold", "82")) << serviceLog().toStdString();
}

// With the service's preference that the machine's own limit leads, another program's end threshold
// within 80–100 % becomes the user's limit (the band follows it), and one outside that range is put
// back; the log says what was changed each time.
TEST_F(PowerSupplyProgram, UnderTheLeadPreferenceAnOutsideLimitIsAdoptedOrPutBack) {
    platform::FilePreferences(platform::paths::Domain::Service, QString(platform::preferenceDomains::service))
        .setBool(NativeLimitObserver::kForceSmartSystemModeKey, true);
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(Battery::FullControl, 76));
    ASSERT_TRUE(attributeBecomes("charge_control_end_threshold", "80")) << serviceLog().toStdString();

    // Found at the minute's read-back.
    bed_->setAttribute(kBat, QStringLiteral("charge_control_end_threshold"), QStringLiteral("85"));
    ASSERT_TRUE(waitUntil([] { return serviceLog().contains("[SMART SYS] External limit 85%. Adopting."); }, 150000))
        << serviceLog().toStdString();
    EXPECT_TRUE(serviceLog().contains("[SMART SYS] The battery's charge limit is 85%, not the 80% the service holds: "
                                      "changed by another program."))
        << serviceLog().toStdString();
    EXPECT_TRUE(attributeBecomes("charge_control_start_threshold", "83")) << serviceLog().toStdString();
    EXPECT_EQ(attribute("charge_control_end_threshold"), "85");

    bed_->setAttribute(kBat, QStringLiteral("charge_control_end_threshold"), QStringLiteral("60"));
    ASSERT_TRUE(attributeBecomes("charge_control_end_threshold", "85", 150000)) << serviceLog().toStdString();
    EXPECT_TRUE(serviceLog().contains("[BCLM POLL] External mismatch: SMC has 60% vs expected 85%. Re-applying."))
        << serviceLog().toStdString();
}

// Charging paused at the limit through charge_behaviour; killed there, the service manager's reset
// step lifts the pause, and the laptop charges again.
TEST_F(PowerSupplyProgram, AKillWhileChargingIsPausedIsLiftedByTheResetStep) {
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(Battery::FullControl, 76));
    ASSERT_TRUE(attributeBecomes("charge_control_end_threshold", "80")) << serviceLog().toStdString();
    bed_->setCharge(80, QStringLiteral("Charging"));
    ASSERT_TRUE(attributeBecomes("charge_behaviour", kInhibited)) << serviceLog().toStdString();

    ASSERT_EQ(::kill(pid_t(service_.processId()), SIGKILL), 0);
    ASSERT_TRUE(service_.waitForFinished(10000));
    EXPECT_EQ(attribute("charge_behaviour"), kInhibited) << "nothing undid it yet";
    QString output;
    EXPECT_EQ(service_program::runToEnd(service_.program(), {"--reset-charging"}, &output), 0) << output.toStdString();
    EXPECT_EQ(attribute("charge_behaviour"), kAuto) << output.toStdString();
}

// Held at 75 with charging paused, the driver failing both thresholds: a stop still lets the laptop
// charge, says each threshold it could not give back, and so does the service manager's reset step
// after a kill, which fails rather than reporting a reset.
TEST_F(PowerSupplyProgram, AStopWhoseThresholdsAreRefusedStillLetsTheLaptopCharge) {
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(Battery::FullControl, 72));
    ASSERT_TRUE(sendSettings(application_, {"--limit", "75"}));
    ASSERT_TRUE(attributeBecomes("charge_control_end_threshold", "75")) << serviceLog().toStdString();
    bed_->setCharge(75, QStringLiteral("Charging"));
    ASSERT_TRUE(attributeBecomes("charge_behaviour", kInhibited)) << serviceLog().toStdString();
    for (const char* threshold : {"charge_control_end_threshold", "charge_control_start_threshold"})
        bed_->refuseWrites(kBat, QString::fromLatin1(threshold), QStringLiteral("EIO"));

    stop(service_);
    EXPECT_EQ(attribute("charge_behaviour"), kAuto) << serviceLog().toStdString();
    EXPECT_EQ(attribute("charge_control_end_threshold"), "75");
    EXPECT_TRUE(serviceLog().contains("[HARDWARE] BAT0 refused charge_control_end_threshold=100: Input/output error"))
        << serviceLog().toStdString();
    EXPECT_TRUE(serviceLog().contains("SIGTERM: SMC reset failed (")) << serviceLog().toStdString();

    // Again, killed while paused: the reset step lifts the pause and fails for the thresholds.
    bed_->acceptWrites(kBat, QStringLiteral("charge_control_end_threshold"));
    bed_->acceptWrites(kBat, QStringLiteral("charge_control_start_threshold"));
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    ASSERT_TRUE(attributeBecomes("charge_behaviour", kInhibited)) << serviceLog().toStdString();
    ASSERT_EQ(::kill(pid_t(service_.processId()), SIGKILL), 0);
    ASSERT_TRUE(service_.waitForFinished(10000));
    bed_->refuseWrites(kBat, QStringLiteral("charge_control_end_threshold"), QStringLiteral("EIO"));
    bed_->refuseWrites(kBat, QStringLiteral("charge_control_start_threshold"), QStringLiteral("EIO"));
    QString output;
    EXPECT_EQ(service_program::runToEnd(service_.program(), {"--reset-charging"}, &output), 1) << output.toStdString();
    EXPECT_EQ(attribute("charge_behaviour"), kAuto) << output.toStdString();
    EXPECT_TRUE(output.contains("Stopped: SMC reset failed (")) << output.toStdString();
}

// A firmware that takes only 60, 80 and 100: 77 is rounded by the driver to 80, which the service
// takes as the limit in force, shows beside the one asked for, and never puts back as another
// program's value.
TEST_F(PowerSupplyProgram, ALimitTheDriverRoundsIsTheLimitInForceAndIsNotFought) {
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(Battery::FullControl, 70));
    ASSERT_TRUE(attributeBecomes("charge_control_end_threshold", "80")) << serviceLog().toStdString();
    bed_->roundWrites(kBat, QStringLiteral("charge_control_end_threshold"), {60, 80, 100});
    bed_->clearWrites();

    QString output;
    ASSERT_EQ(service_program::runToEnd(controlTool(), {"set-limit", "77"}, &output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("Charge limit set to 77%. The battery holds 80 %: the nearest this battery offers "
                                "to 77 %."))
        << output.toStdString() << serviceLog().toStdString();
    EXPECT_EQ(attribute("charge_control_end_threshold"), "80");
    EXPECT_EQ(attribute("charge_control_start_threshold"), "75");
    EXPECT_EQ(service_program::runToEnd(controlTool(), {"status"}, &output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("Limit in force: 80 %: the nearest this battery offers to 77 %."))
        << output.toStdString();

    EXPECT_TRUE(serviceLog().contains("BAT0 holds 80%: the nearest this battery offers to 77%."))
        << serviceLog().toStdString();

    // Past the minute's read-back (nothing to wait for but the time itself): the rounded value
    // stands, and nothing was written again.
    const QStringList written = bed_->writes();
    waitUntil([] { return false; }, 75000);
    EXPECT_EQ(bed_->writes(), written) << serviceLog().toStdString();
    EXPECT_FALSE(serviceLog().contains("changed by another program")) << serviceLog().toStdString();
    EXPECT_FALSE(serviceLog().contains("External mismatch")) << serviceLog().toStdString();
}

// The driver refuses both thresholds (EINVAL): set-limit fails and says the limit in force and the
// kernel's reason, status shows both, and the refused write is not tried at every reading.
TEST_F(PowerSupplyProgram, ARefusedLimitIsReportedAsNotDoneWithTheKernelsReason) {
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(Battery::FullControl, 70));
    ASSERT_TRUE(attributeBecomes("charge_control_end_threshold", "80")) << serviceLog().toStdString();
    for (const char* threshold : {"charge_control_end_threshold", "charge_control_start_threshold"})
        bed_->refuseWrites(kBat, QString::fromLatin1(threshold), QStringLiteral("EINVAL"));

    QString output;
    EXPECT_EQ(service_program::runToEnd(controlTool(), {"set-limit", "75"}, &output), 1) << output.toStdString();
    EXPECT_TRUE(output.contains("Not done: 80 % in force, not the 75 % asked: BAT0 refused "
                                "charge_control_start_threshold=73: Invalid argument."))
        << output.toStdString() << serviceLog().toStdString();
    EXPECT_FALSE(output.contains("Charge limit set")) << output.toStdString();
    EXPECT_EQ(service_program::runToEnd(controlTool(), {"status"}, &output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("Limit in force: 80 % in force, not the 75 % asked: BAT0 refused "
                                "charge_control_start_threshold=73: Invalid argument."))
        << output.toStdString();
    EXPECT_FALSE(output.contains("0xE0")) << output.toStdString();

    // Readings one after the other, each a charge decision: the driver is asked again only once the
    // wait after its refusal (10 s, growing) has passed, not at each of them.
    const auto refusals = [] {
        return serviceLog().count("[HARDWARE] BAT0 refused charge_control_start_threshold=73");
    };
    const qsizetype before = refusals();
    for (int charge = 71; charge <= 76; ++charge) {
        bed_->setCharge(charge, QStringLiteral("Charging"));
        ASSERT_TRUE(waitUntil(
            [charge] { return serviceLog().contains(QStringLiteral("State Change: %1%").arg(charge)); }, 60000))
            << serviceLog().toStdString();
    }
    EXPECT_LE(refusals() - before, 2) << serviceLog().toStdString();
    // Above the limit asked for, charging stops all the same: the refused threshold takes nothing else
    // with it.
    EXPECT_TRUE(attributeBecomes("charge_behaviour", kInhibited, 60000)) << serviceLog().toStdString();
    EXPECT_FALSE(serviceLog().contains("0xE00002C2")) << serviceLog().toStdString();
}

// Held paused at the limit, the driver failing charge_behaviour (EIO): below the band the pause cannot
// be lifted, and status says so with the kernel's reason rather than nothing.
TEST_F(PowerSupplyProgram, ARefusedEndOfThePauseIsShownByStatus) {
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(Battery::FullControl, 76));
    bed_->setCharge(80, QStringLiteral("Charging"));
    ASSERT_TRUE(attributeBecomes("charge_behaviour", kInhibited)) << serviceLog().toStdString();
    bed_->refuseWrites(kBat, QStringLiteral("charge_behaviour"), QStringLiteral("EIO"));
    bed_->setCharge(77, QStringLiteral("Not charging"));
    ASSERT_TRUE(waitUntil(
        [] { return serviceLog().contains("BAT0 refused charge_behaviour=auto: Input/output error"); }, 60000))
        << serviceLog().toStdString();
    QString output;
    EXPECT_TRUE(waitUntil(
        [&] {
            return service_program::runToEnd(controlTool(), {"status"}, &output) == 0 &&
                   output.contains("Limit in force: 80 %, but the battery refused a write: BAT0 refused "
                                   "charge_behaviour=auto: Input/output error.");
        },
        60000))
        << output.toStdString();
}

// Two system batteries, both with controls: each is held at the user's limit and given back its own
// values; the machine's charge is the two weighted by their energy, and the log and status list each
// battery with its controls.
TEST_F(PowerSupplyProgram, EveryBatteryThatOffersTheControlsIsHeldAndTheChargeIsTheirWhole) {
    bed_.emplace(Battery::FullControl);
    bed_->addBattery(QStringLiteral("BAT1"), Battery::FullControl, 25);
    const QString bat1 = QStringLiteral("BAT1");
    bed_->setAttribute(bat1, QStringLiteral("charge_control_end_threshold"), QStringLiteral("95"));
    bed_->setAttribute(bat1, QStringLiteral("charge_control_start_threshold"), QStringLiteral("40"));
    bed_->setCharge(60, QStringLiteral("Charging"), bat1);
    bed_->setCharge(76, QStringLiteral("Charging"));
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    const QString log = serviceLog();
    EXPECT_TRUE(log.contains("[STARTUP] Machine: Linux power-supply class, batteries BAT0, BAT1 "
                             "(BRX_MACHINE=power-supply)"))
        << log.toStdString();
    for (const char* battery : {"BAT0", "BAT1"})
        EXPECT_TRUE(log.contains(QStringLiteral("[STARTUP] Battery %1 — controls: end threshold, start threshold, "
                                                "inhibit-charge, force-discharge")
                                     .arg(QLatin1String(battery))))
            << battery << "\n"
            << log.toStdString();
    // 76 % of 55 Wh and 60 % of 25 Wh: 71 % of the whole.
    EXPECT_TRUE(waitUntil([] { return serviceLog().contains(QStringLiteral("State Change: 71%")); }, 60000))
        << serviceLog().toStdString();
    for (const QString& battery : {kBat, bat1}) {
        EXPECT_TRUE(waitUntil(
            [&] { return bed_->attribute(battery, QStringLiteral("charge_control_end_threshold")) == "80"; }, 20000))
            << battery.toStdString() << "\n"
            << serviceLog().toStdString();
        EXPECT_EQ(bed_->attribute(battery, QStringLiteral("charge_control_start_threshold")), "78");
    }
    QString output;
    EXPECT_EQ(service_program::runToEnd(controlTool(), {"status"}, &output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("Battery BAT1 — controls: end threshold")) << output.toStdString();
    EXPECT_TRUE(output.contains("Battery: 71%")) << output.toStdString();

    // Both at the limit: charging pauses on each.
    bed_->setCharge(80, QStringLiteral("Charging"), bat1);
    bed_->setCharge(80, QStringLiteral("Charging"));
    for (const QString& battery : {kBat, bat1})
        EXPECT_TRUE(waitUntil(
            [&] { return bed_->attribute(battery, QStringLiteral("charge_behaviour")) == kInhibited; }, 60000))
            << battery.toStdString() << "\n"
            << serviceLog().toStdString();

    stop(service_);
    EXPECT_EQ(service_.exitCode(), 0);
    EXPECT_EQ(attribute("charge_control_end_threshold"), "100");
    EXPECT_EQ(attribute("charge_control_start_threshold"), "0");
    EXPECT_EQ(bed_->attribute(bat1, QStringLiteral("charge_control_end_threshold")), "95");
    EXPECT_EQ(bed_->attribute(bat1, QStringLiteral("charge_control_start_threshold")), "40");
    for (const QString& battery : {kBat, bat1})
        EXPECT_EQ(bed_->attribute(battery, QStringLiteral("charge_behaviour")), kAuto) << battery.toStdString();
}

// A discharge to 70 on mains runs the laptop from its battery through force-discharge, with the
// thresholds at the target meanwhile; at the target the user's limit and band come back and, below
// the band, charging resumes.
TEST_F(PowerSupplyProgram, ADischargeRunsOnForceDischargeToItsTarget) {
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(Battery::FullControl, 85));
    ASSERT_TRUE(attributeBecomes("charge_behaviour", kInhibited)) << serviceLog().toStdString();
    ASSERT_EQ(replies({"--discharge", "70"}, QRegularExpression("^discharge=")), "discharge=1,");
    ASSERT_TRUE(attributeBecomes("charge_behaviour", kDischarging)) << serviceLog().toStdString();
    EXPECT_TRUE(attributeBecomes("charge_control_end_threshold", "70")) << serviceLog().toStdString();
    EXPECT_EQ(attribute("charge_control_start_threshold"), "68");

    bed_->setCharge(76, QStringLiteral("Discharging"));
    bed_->setCharge(70, QStringLiteral("Discharging"));
    ASSERT_TRUE(waitUntil([] { return serviceLog().contains("[DISCHARGE] Target 70% reached at SoC 70%"); }, 60000))
        << serviceLog().toStdString();
    EXPECT_TRUE(attributeBecomes("charge_behaviour", kAuto)) << serviceLog().toStdString();
    EXPECT_TRUE(attributeBecomes("charge_control_end_threshold", "80")) << serviceLog().toStdString();
    EXPECT_EQ(attribute("charge_control_start_threshold"), "78");
    // A laptop has no inflow assertion to ask for: force-discharge is the whole of it, with no
    // failure logged.
    EXPECT_FALSE(serviceLog().contains("DisableInflow")) << serviceLog().toStdString();
}

// Sailing 80/5 under a limit of 100: the thresholds stay at the user's limit and band, and
// charge_behaviour pauses charging at 80, keeps it paused through the band and lifts it below 75.
TEST_F(PowerSupplyProgram, SailingPausesAtItsLimitAndResumesBelowItsBand) {
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(Battery::FullControl, 78));
    ASSERT_TRUE(sendSettings(application_, {"--limit", "100"}));
    ASSERT_TRUE(attributeBecomes("charge_control_start_threshold", "98")) << serviceLog().toStdString();
    ASSERT_EQ(replies({"--sail", "80", "5"}, QRegularExpression("^sail=")), "sail=1,");

    bed_->setCharge(80, QStringLiteral("Charging"));
    ASSERT_TRUE(attributeBecomes("charge_behaviour", kInhibited)) << serviceLog().toStdString();
    bed_->setCharge(76, QStringLiteral("Not charging"));
    ASSERT_TRUE(waitUntil([] { return serviceLog().contains(QStringLiteral("State Change: 76%")); }, 60000))
        << serviceLog().toStdString();
    EXPECT_EQ(attribute("charge_behaviour"), kInhibited) << "within the band";
    bed_->setCharge(74, QStringLiteral("Not charging"));
    EXPECT_TRUE(attributeBecomes("charge_behaviour", kAuto)) << serviceLog().toStdString();
    EXPECT_TRUE(serviceLog().contains("[SAILING] Resumed charging at SoC 74% (below 75% threshold)"))
        << serviceLog().toStdString();
    EXPECT_EQ(attribute("charge_control_end_threshold"), "100");
    EXPECT_EQ(attribute("charge_control_start_threshold"), "98");
}

// Killed while the laptop runs from its battery: force-discharge stays until the service manager's
// reset step, which lifts it and gives back the thresholds found before the service's first write.
TEST_F(PowerSupplyProgram, AKillDuringADischargeIsUndoneByTheResetWithTheOriginalThresholds) {
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(Battery::FullControl, 85));
    ASSERT_TRUE(attributeBecomes("charge_control_end_threshold", "80")) << serviceLog().toStdString();
    ASSERT_EQ(replies({"--discharge", "70"}, QRegularExpression("^discharge=")), "discharge=1,");
    ASSERT_TRUE(attributeBecomes("charge_behaviour", kDischarging)) << serviceLog().toStdString();

    ASSERT_EQ(::kill(pid_t(service_.processId()), SIGKILL), 0);
    ASSERT_TRUE(service_.waitForFinished(10000));
    EXPECT_EQ(attribute("charge_behaviour"), kDischarging) << "nothing undid it yet";
    QString output;
    EXPECT_EQ(service_program::runToEnd(service_.program(), {"--reset-charging"}, &output), 0) << output.toStdString();
    EXPECT_EQ(attribute("charge_behaviour"), kAuto) << output.toStdString();
    EXPECT_EQ(attribute("charge_control_end_threshold"), "100");
    EXPECT_EQ(attribute("charge_control_start_threshold"), "0");
    EXPECT_FALSE(QFileInfo::exists(originalThresholdsFile()));
}

// Sleep through logind with the sleep rule on: charging is paused before logind may go on, the
// service's delay inhibitors are let go once the pause is written, and wake takes them again and
// lifts the pause.
TEST_F(PowerSupplyProgram, SleepWaitsThroughLogindForTheChargingPauseAndWakeLiftsIt) {
    MockLogind logind;
    if (!logind.busRunning())
        GTEST_SKIP() << "dbus-daemon is not installed";
    ASSERT_TRUE(logind.logindRunning()) << "python3-dbusmock's logind did not start";
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().toUtf8());
    // One registration is the service's sleep rule, the other its battery reader's refresh at wake.
    const auto ownInhibitors = [&] { return logind.inhibitors().count(QStringLiteral("sleep/Brenmoralix/delay")); };
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(Battery::FullControl, 70));
    ASSERT_TRUE(serviceLog().contains("[SLEEP] Sleep/wake monitoring active.")) << serviceLog().toStdString();
    // The application stays connected and is handed the sleep notices, so the service starts no agent
    // for them: a program started while the service's SMC thread is inside umockdev's preload can
    // inherit the preload's lock held and hang before it runs. It connects once the start's writes are done.
    ASSERT_TRUE(attributeBecomes("charge_control_end_threshold", "80")) << serviceLog().toStdString();
    service_program::Watcher application;
    ASSERT_NO_FATAL_FAILURE(application.start(application_, 300));
    ASSERT_TRUE(application.waitForLine(QRegularExpression("^state "), 60000));
    ASSERT_TRUE(sendSettings(application_, {"--limit", "80", "--sleep-rule", "on"}));
    ASSERT_EQ(attribute("charge_behaviour"), kAuto);
    ASSERT_TRUE(waitUntil([&] { return ownInhibitors() == 2; }, 60000)) << logind.inhibitors().join(' ').toStdString();

    ASSERT_TRUE(logind.prepareForSleep(true));
    // Once none is held the pause is already written.
    ASSERT_TRUE(waitUntil([&] { return ownInhibitors() == 0; }, 60000)) << serviceLog().toStdString();
    EXPECT_EQ(attribute("charge_behaviour"), kInhibited) << serviceLog().toStdString();
    EXPECT_TRUE(serviceLog().contains("[SLEEP] System will sleep — pausing charging")) << serviceLog().toStdString();

    // The battery shows the pause, as the kernel's does.
    bed_->setCharge(70, QStringLiteral("Not charging"));
    ASSERT_TRUE(
        waitUntil([] { return serviceLog().contains(QStringLiteral("State Change: 70%, Charging: false")); }, 60000))
        << serviceLog().toStdString();

    ASSERT_TRUE(logind.prepareForSleep(false));
    ASSERT_TRUE(attributeBecomes("charge_behaviour", kAuto)) << serviceLog().toStdString();
    EXPECT_TRUE(waitUntil([&] { return ownInhibitors() == 2; }, 60000)) << logind.inhibitors().join(' ').toStdString();
    EXPECT_TRUE(serviceLog().contains("[WAKE] System woke — restoring threshold logic.")) << serviceLog().toStdString();
    EXPECT_TRUE(application.waitForLine(QRegularExpression("^notice id=sleep_charge_resumed"), 60000))
        << application.lines().join('\n').toStdString();
    EXPECT_FALSE(application.linesStartingWith("notice id=sleep_charge_paused").isEmpty())
        << application.lines().join('\n').toStdString();
}

// A driver with the end threshold alone: the service says what the machine lacks, holds the limit
// by the threshold, and gives the threshold back on stop.
TEST_F(PowerSupplyProgram, AMachineWithTheEndThresholdAloneIsHeldByItAndSaysWhatItLacks) {
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(Battery::EndThresholdOnly, 76));
    ASSERT_TRUE(attributeBecomes("charge_control_end_threshold", "80")) << serviceLog().toStdString();
    const QString log = serviceLog();
    EXPECT_TRUE(log.contains("controls: end threshold")) << log.toStdString();
    for (const char* lacking :
         {"charge inhibit (charge_behaviour inhibit-charge)", "forced discharge (charge_behaviour force-discharge)"})
        EXPECT_TRUE(log.contains(
            QStringLiteral("⚠️ [STARTUP] This machine lacks the %1: held without it.").arg(QLatin1String(lacking))))
            << lacking << "\n"
            << log.toStdString();
    bed_->setCharge(80, QStringLiteral("Not charging"));
    ASSERT_TRUE(waitUntil([] { return serviceLog().contains(QStringLiteral("State Change: 80%")); }, 60000))
        << serviceLog().toStdString();
    EXPECT_FALSE(attribute("charge_behaviour"));
    // Nothing can run it from its battery with the plug in: a discharge is refused, saying why.
    EXPECT_EQ(replies({"--discharge", "70"}, QRegularExpression("^discharge=")),
              "discharge=0,Discharge requires the battery's force-discharge (charge_behaviour), which this machine "
              "lacks.");

    stop(service_);
    EXPECT_EQ(service_.exitCode(), 0);
    EXPECT_EQ(attribute("charge_control_end_threshold"), "100");
}

// A laptop install started without its battery stays a laptop: no simulated Mac, no reading made
// up meanwhile, "no battery" said in the log and by status; the battery put in later is found by its
// kernel event and held.
TEST_F(PowerSupplyProgram, ALaptopStartedWithoutItsBatteryWaitsForOneAndMakesNothingUp) {
    bed_.emplace(Battery::Absent);
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    EXPECT_TRUE(serviceLog().contains("[STARTUP] Machine: Linux power-supply class, no battery "
                                      "(BRX_MACHINE=power-supply): the service waits for one to appear"))
        << serviceLog().toStdString();
    const QString ctl = testsupport::buildDir() + QStringLiteral("/Brenmoralix.app/Contents/MacOS/brenmoralixctl");
    QString status;
    EXPECT_EQ(service_program::runToEnd(ctl, {QStringLiteral("status")}, &status), 0) << status.toStdString();
    EXPECT_TRUE(status.contains("Battery: no battery found; the service waits for one to appear.\n"))
        << status.toStdString();
    EXPECT_FALSE(status.contains(QRegularExpression("\\d+%, (not )?charging"))) << status.toStdString();
    const QString log = serviceLog();
    EXPECT_FALSE(log.contains("simulated Mac")) << log.toStdString();
    EXPECT_FALSE(log.contains("State Change")) << log.toStdString();

    bed_->addBattery(kBat, Battery::FullControl);
    bed_->setCharge(76, QStringLiteral("Charging"));
    EXPECT_TRUE(waitUntil(
        [] {
            return serviceLog().contains(QStringLiteral("[MACHINE] Machine: Linux power-supply class, battery BAT0 "
                                                        "(it appeared) — controls: end threshold"));
        },
        60000))
        << serviceLog().toStdString();
    EXPECT_TRUE(attributeBecomes("charge_control_end_threshold", "80")) << serviceLog().toStdString();
    // The limit is written as the battery opens, before the reading its event brings has landed.
    EXPECT_TRUE(waitUntil(
        [&] {
            return service_program::runToEnd(ctl, {QStringLiteral("status")}, &status) == 0 &&
                   status.contains("Battery: 76%, charging on the power adapter.");
        },
        60000))
        << status.toStdString();
}

// A battery that offers no control is still read, and the service says once, at start, that it only
// reads it; `status` says so, and every control verb is refused with that sentence: nothing is
// written and nothing is tried again.
TEST_F(PowerSupplyProgram, ABatteryWithoutControlsIsOnlyReadAndTheControlVerbsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(startOnMainsAt(Battery::NoControl, 76));
    const QString note = QStringLiteral("This battery offers no charge control: Brenmoralix reads it only.");
    const QString log = serviceLog();
    EXPECT_TRUE(log.contains("controls: none")) << log.toStdString();
    EXPECT_EQ(log.count(note), 1) << log.toStdString();
    EXPECT_FALSE(log.contains("held without it")) << log.toStdString();
    // Without logind there are no sleep notices, and the service goes on.
    EXPECT_TRUE(log.contains("⚠️ [SLEEP] No sleep notices: the system bus cannot be reached")) << log.toStdString();

    QString output;
    EXPECT_EQ(service_program::runToEnd(controlTool(), {"status"}, &output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(note)) << output.toStdString();
    EXPECT_FALSE(output.contains("Limit:")) << output.toStdString();
    for (const QStringList& verb : {QStringList{"set-limit", "70"}, QStringList{"storage-mode"},
                                    QStringList{"--yes", "discharge", "50"}, QStringList{"top-up"}}) {
        EXPECT_EQ(service_program::runToEnd(controlTool(), verb, &output), 1) << output.toStdString();
        EXPECT_TRUE(output.contains(note)) << output.toStdString();
    }

    // Readings come and go, and nothing is written or tried again.
    bed_->setCharge(81, QStringLiteral("Charging"));
    EXPECT_TRUE(waitUntil([] { return serviceLog().contains(QStringLiteral("State Change: 81%")); }, 60000))
        << serviceLog().toStdString();
    bed_->setCharge(82, QStringLiteral("Charging"));
    EXPECT_TRUE(waitUntil([] { return serviceLog().contains(QStringLiteral("State Change: 82%")); }, 60000))
        << serviceLog().toStdString();
    EXPECT_TRUE(bed_->writes().isEmpty()) << bed_->writes().join(' ').toStdString();
    EXPECT_FALSE(serviceLog().contains("write failed")) << serviceLog().toStdString();
    stop(service_);
    EXPECT_EQ(service_.exitCode(), 0);
}

} // namespace
