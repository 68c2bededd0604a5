/*
 * Runs SystemOverrides against a simulated Mac and checks it from three sides: the settings the
 * machine ends up with, the pmset commands that were run, and the log lines. Each fixture test
 * calls boot first, which wires the machine, the tool runner, the readings and the system
 * description together. Calls that switch settings act at once, while the application's two
 * commands reply through the manual clock, so their tests run it until idle before looking at the
 * replies. The preferences carry what the service owes the user from one SystemOverrides object to
 * the next. The last test swaps the simulated Mac for a runner whose every command fails.
 */
#include "BrenmoralixDaemon/control/SystemOverrides.h"
#include "BrenmoralixDaemon/adapters/SystemTool.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"
#include "platform/process/FakeProcessRunner.h"
#include "platform/simmac/SimulatedMac.h"
#include "platform/sysinfo/HostSystemInfo.h"
#include "platform/sysinfo/ProfileSystemInfo.h"
#include "tests/daemon/native/SimulatedTools.h"

#include <gtest/gtest.h>

namespace {

using platform::simmac::SimulatedMac;
using platform::simmac::SimulatedMacProfile;

// macOS 26.4 ("apple-silicon") or macOS 14 ("apple-silicon-sonoma"), its pmset answered by the
// simulated Mac; or, given `host`, that system in place of the profile's macOS.
class SystemOverridesTest : public ::testing::Test {
protected:
    // Must run before anything else in a test, as the pointers below are null until then. The
    // profile name has to be a known one, because the lookup is dereferenced without a check. The
    // objects are built in the order in which they need each other: the runner works on the
    // machine, the readings on the runner, and the overrides on all of them.
    void boot(const char* profileName, std::unique_ptr<platform::SystemInfo> host = nullptr) {
        const SimulatedMacProfile profile = *SimulatedMacProfile::named(QString::fromLatin1(profileName));
        mac = std::make_unique<SimulatedMac>(profile, clock);
        runner = std::make_shared<SimulatedToolRunner>(*mac);
        readings =
            std::make_unique<system_tool::ToolPmsetReadings>(runner, [this](const QString& line) { log << line; });
        // The version is taken from the same profile as the simulated pmset, so the choice made by
        // version and the settings pmset lists belong to one macOS.
        platform::MachineProfile machine;
        machine.operatingSystemVersion = {profile.osMajor, profile.osMinor, profile.osPatch};
        systemInfo = host ? std::move(host) : std::make_unique<platform::ProfileSystemInfo>(machine);
        overrides = std::make_unique<SystemOverrides>(clock, *runner, *readings, *systemInfo, preferences,
                                                      [this](const QString& line) { log << line; });
    }
    // Needs no SystemOverrides object: what is owed is found in the preferences, so a removal can
    // call this when no service is running.
    bool giveBack() {
        return SystemOverrides::giveBackOptimizedCharging(preferences, *runner,
                                                          [this](const QString& line) { log << line; });
    }

    // Members are destroyed in reverse order, so the overrides go before the readings, runner,
    // machine and clock they were given. Keep the clock first and the overrides after what they
    // use.
    platform::ManualScheduler clock;
    std::unique_ptr<SimulatedMac> mac;
    std::shared_ptr<SimulatedToolRunner> runner;
    std::unique_ptr<system_tool::ToolPmsetReadings> readings;
    std::unique_ptr<platform::SystemInfo> systemInfo;
    // Not rebuilt by boot or by a new SystemOverrides, which is what lets a test play a restart.
    platform::MemoryPreferences preferences;
    std::unique_ptr<SystemOverrides> overrides;
    // Receives the lines of the readings and of the overrides alike, in the order they were
    // written.
    QStringList log;
};

TEST_F(SystemOverridesTest, OnTahoeOnlyOptimizedChargingIsSwitched) {
    boot("apple-silicon");
    overrides->disableHardwareOverrides();
    overrides->restoreHardwareOverrides();
    EXPECT_FALSE(mac->optimizedBatteryCharging());
    // Covers both calls above. The setting is read before it is switched, and the restore adds no
    // command, since optimized charging stays off and hardwareapplemode is skipped on this
    // version.
    EXPECT_EQ(runner->takeRuns(), (QStringList{"pmset -g custom", "pmset -a optimizebatterycharging 0"}));
    EXPECT_EQ(log,
              (QStringList{"[LIMIT] OBC disable: OK", "[LIMIT] hardwareapplemode disable: skipped (removed in Tahoe)",
                           "[LIMIT] hardwareapplemode restore: skipped (removed in Tahoe)"}));
}

TEST_F(SystemOverridesTest, BeforeTahoeHardwareModeIsSwitchedOffAndBackOn) {
    boot("apple-silicon-sonoma");
    overrides->disableHardwareOverrides();
    EXPECT_FALSE(mac->optimizedBatteryCharging());
    // The optional must hold a value: an empty one, for a machine without the mode, would not
    // compare equal to false.
    EXPECT_EQ(mac->hardwareAppleMode(), std::optional<bool>(false));
    overrides->restoreHardwareOverrides();
    EXPECT_EQ(mac->hardwareAppleMode(), std::optional<bool>(true));
    EXPECT_FALSE(mac->optimizedBatteryCharging()) << "never switched back on";
    EXPECT_EQ(log, (QStringList{"[LIMIT] OBC disable: OK", "[LIMIT] hardwareapplemode disable: OK",
                                "[LIMIT] hardwareapplemode restore: OK"}));
}

// Optimized Battery Charging the service found on stays off through its stops and restarts (an
// update must not flip it on and off again); the service's removal gives it back, and only what
// the service itself switched off.
TEST_F(SystemOverridesTest, OptimizedChargingComesBackOnlyWithTheRemovalAndOnlyWhenItWasOn) {
    boot("apple-silicon");
    overrides->disableHardwareOverrides();
    overrides->restoreHardwareOverrides(); // as at a stop
    EXPECT_FALSE(mac->optimizedBatteryCharging());
    // A restarted service finds it off, and still owes it.
    overrides = std::make_unique<SystemOverrides>(clock, *runner, *readings, *systemInfo, preferences,
                                                  [this](const QString& line) { log << line; });
    // The reading now says off, just as it would after a user's own choice. The note left in the
    // preferences by the first object tells the two apart, and this call must not erase it.
    overrides->disableHardwareOverrides();
    EXPECT_FALSE(log.contains(QStringLiteral("[LIMIT] OBC restore: OK")));
    EXPECT_TRUE(giveBack());
    EXPECT_TRUE(mac->optimizedBatteryCharging());
    EXPECT_EQ(log.back(), QStringLiteral("[LIMIT] OBC restore: OK"));
    // Once the debt is paid the key goes, so a later removal does not switch the setting on again.
    EXPECT_FALSE(preferences.value(SystemOverrides::kOptimizedChargingToGiveBackKey).has_value());

    // The user's own choice of off is not the service's to change.
    mac->setOptimizedBatteryCharging(false);
    // Finds the setting off with no key stored, so it records nothing to give back.
    overrides->disableHardwareOverrides();
    // Empties the record, so the check at the end sees the commands of giveBack alone.
    runner->takeRuns();
    // True here means that nothing failed, not that something was switched: with nothing owed it
    // succeeds without running pmset.
    EXPECT_TRUE(giveBack());
    EXPECT_FALSE(mac->optimizedBatteryCharging());
    EXPECT_TRUE(runner->takeRuns().isEmpty());
}

TEST_F(SystemOverridesTest, SwitchesOffWhatMacOSTurnedBackOn) {
    boot("apple-silicon-sonoma");
    overrides->disableHardwareOverrides();
    // The first switching off is setup; its commands and log lines are dropped so that the checks
    // below see the enforcement alone.
    runner->takeRuns();
    log.clear();
    // False says that neither setting had come back on. The answer is true further down, where
    // both had.
    EXPECT_FALSE(overrides->switchOffReenabledOverrides());
    EXPECT_EQ(runner->takeRuns(), QStringList{"pmset -g custom"}) << "one reading answers for both settings";

    // Changes the machine directly, behind the service's back, as macOS would.
    mac->setOptimizedBatteryCharging(true);
    mac->setHardwareAppleMode(true);
    EXPECT_TRUE(overrides->switchOffReenabledOverrides());
    EXPECT_FALSE(mac->optimizedBatteryCharging());
    EXPECT_EQ(mac->hardwareAppleMode(), std::optional<bool>(false));
    EXPECT_EQ(log, (QStringList{"[ENFORCE] OBC was re-enabled by macOS. Disabling again.",
                                "[ENFORCE] hardwareapplemode was re-enabled by macOS. Disabling again."}));
}

// A Linux machine's version is its kernel's (6.x, which would read as older than macOS 26): it has
// none of macOS's modes, so none is switched or looked for, whatever a pmset would answer.
TEST_F(SystemOverridesTest, ALinuxMachineHasNoneOfMacOSsModesToSwitch) {
    // The simulated Mac is one that has both modes, so if a command did slip through, pmset would
    // answer it and the machine would change.
    boot("apple-silicon-sonoma", std::make_unique<platform::HostSystemInfo>());
    // Stops the test if the host reports macOS, as everything below relies on the opposite.
    ASSERT_FALSE(systemInfo->isMacOS());
    overrides->disableHardwareOverrides();
    // On a Mac this is the state that the next call would find and switch off.
    mac->setHardwareAppleMode(true);
    EXPECT_FALSE(overrides->switchOffReenabledOverrides());
    overrides->restoreHardwareOverrides();
    // The application's two commands: off already, and nothing to switch off.
    std::vector<std::pair<bool, std::optional<QString>>> replies;
    const auto record = [&](bool ok, const std::optional<QString>& message) { replies.emplace_back(ok, message); };
    overrides->checkOptimizedBatteryCharging(record);
    overrides->disableOptimizedBatteryCharging(record);
    EXPECT_TRUE(replies.empty()) << "answered later, on the main queue";
    clock.runUntilIdle();
    using Reply = std::pair<bool, std::optional<QString>>;
    // The flag means something different for each command: the check's false says the charging
    // mode is off, the disable's true says the request succeeded. No message in either means no
    // error.
    EXPECT_EQ(replies, (std::vector<Reply>{{false, std::nullopt}, {true, std::nullopt}}));
    EXPECT_TRUE(runner->takeRuns().isEmpty());
    EXPECT_TRUE(log.isEmpty()) << log.join('\n').toStdString();
    // Still on, as the profile started it, so none of the calls above reached the machine.
    EXPECT_TRUE(mac->optimizedBatteryCharging());
}

TEST_F(SystemOverridesTest, ReadsTheCustomSettings) {
    boot("apple-silicon");
    // The answer is optional so that a failed reading can be told from off; the failure test below
    // gets an empty one.
    EXPECT_EQ(overrides->isOBCEnabled(), std::optional<bool>(true));
    EXPECT_FALSE(overrides->isNativeChargeLimitActive()) << "no limit below 100 yet";
    mac->setNativeLimit(80);
    EXPECT_TRUE(overrides->isNativeChargeLimitActive());
}

TEST_F(SystemOverridesTest, AnswersTheApplicationsCommandsOffTheMainQueueWork) {
    boot("apple-silicon");
    std::vector<std::pair<bool, std::optional<QString>>> replies;
    const auto record = [&](bool ok, const std::optional<QString>& message) { replies.emplace_back(ok, message); };
    overrides->checkOptimizedBatteryCharging(record);
    // Asked before the check has been answered. The check must still report the state from before
    // this switch, which is why the first reply is true.
    overrides->disableOptimizedBatteryCharging(record);
    EXPECT_TRUE(replies.empty()) << "answered when pmset has ended, on the main queue";
    clock.runUntilIdle();
    overrides->checkOptimizedBatteryCharging(record);
    clock.runUntilIdle();
    using Reply = std::pair<bool, std::optional<QString>>;
    // In order: enabled, switched off successfully, and then no longer enabled for the check made
    // after the switch.
    EXPECT_EQ(replies, (std::vector<Reply>{{true, std::nullopt}, {true, std::nullopt}, {false, std::nullopt}}));
    // The disable writes its first line when it is called, while the check writes its line when
    // its answer arrives. So the disable's line comes first although the check was asked first.
    EXPECT_EQ(log,
              (QStringList{"[OBC] Disabling via pmset...", "[OBC] Optimized Battery Charging is currently ENABLED.",
                           "[OBC] Disabled successfully.", "[OBC] Optimized Battery Charging is currently DISABLED."}));
}

// Works without the fixture, as no machine state is needed: each run ends with status 1 and an
// error text.
TEST(SystemOverridesFailures, ReportWhatPmsetSaid) {
    platform::ManualScheduler clock;
    auto runner = std::make_shared<platform::FakeProcessRunner>();
    runner->setHandler([](const platform::ProcessRequest&) {
        return platform::FakeProcessRunner::exited(1, {}, "pmset: must be run as root\n");
    });
    QStringList log;
    const platform::ProfileSystemInfo systemInfo;
    system_tool::ToolPmsetReadings readings(runner, [&](const QString& line) { log << line; });
    platform::MemoryPreferences preferences;
    SystemOverrides overrides(clock, *runner, readings, systemInfo, preferences,
                              [&](const QString& line) { log << line; });
    std::vector<std::pair<bool, std::optional<QString>>> replies;
    const auto record = [&](bool ok, const std::optional<QString>& message) { replies.emplace_back(ok, message); };
    overrides.checkOptimizedBatteryCharging(record);
    overrides.disableOptimizedBatteryCharging(record);
    overrides.disableHardwareOverrides();
    clock.runUntilIdle();
    // An unreadable setting is neither on nor off, and the empty answer keeps the two apart.
    EXPECT_EQ(overrides.isOBCEnabled(), std::nullopt);
    using Reply = std::pair<bool, std::optional<QString>>;
    // Both flags are false, so the message is what separates a failed check from one that found
    // the mode off. The tool's own error text is passed on without its closing line break.
    EXPECT_EQ(replies, (std::vector<Reply>{{false, QStringLiteral("Could not read Optimized Battery Charging status.")},
                                           {false, QStringLiteral("pmset failed: pmset: must be run as root")}}));
    EXPECT_TRUE(log.contains("[LIMIT] OBC disable: ⚠️ failed"));
    EXPECT_TRUE(log.contains("[OBC] pmset failed: pmset: must be run as root"));
}

} // namespace
