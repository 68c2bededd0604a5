#include "Brenmoralix/shell/BrenmoralixIntents.h"
#include "Brenmoralix/shell/XPCClient.h"
#include "tests/app/MachineAndService.h"
#include "tests/support/TestRoot.h"

#include "core/model/SavedSettings.h"
#include "platform/paths/Paths.h"
#include "platform/prefs/FilePreferences.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

// The command-line program in the build's signed bundle against the real service and the simulated
// Mac: an action moves the battery's limit, keeps the user's other settings, and says clearly when
// there is no service to take it.
namespace {

using e2e::battery;
using e2e::serviceLog;
using e2e::simctl;
using e2e::waitFor;

struct CtlRun {
    int exitCode = -1;
    QString standardOutput;
    QString standardError;
};

CtlRun brenmoralixctl(const QStringList& arguments) {
    QProcess ctl;
    ctl.start(e2e::program(QStringLiteral("Brenmoralix.app/Contents/MacOS/brenmoralixctl")), arguments);
    ctl.closeWriteChannel();
    CtlRun run;
    if (!ctl.waitForFinished(60000) || ctl.exitStatus() != QProcess::NormalExit) {
        ctl.kill();
        ctl.waitForFinished(5000);
        return run;
    }
    run.exitCode = ctl.exitCode();
    run.standardOutput = QString::fromUtf8(ctl.readAllStandardOutput()).trimmed();
    run.standardError = QString::fromUtf8(ctl.readAllStandardError()).trimmed();
    return run;
}

int hardwareLimit() {
    return battery().value(QStringLiteral("hardwareLimit")).toInt();
}

// The user's record as the application saved it: nearly everything away from the defaults.
DaemonSettings usersRecord() {
    DaemonSettings settings = DaemonSettings::defaults();
    settings.customChargeLimit = 70;
    settings.customHysteresis = 6;
    settings.lowBatteryLimit = 35;
    settings.notifyOnHeat = false;
    settings.notifyOnLowBattery = false;
    settings.calibrationAutomation = {true, CalibrationAutomationSettings::WindowMode::custom, 1, 5};
    return settings;
}

// The battery stands still: what is checked is the limit and the settings, not the charge.
class ActionsEndToEndTest : public e2e::SignedApplicationTest {
protected:
    ActionsEndToEndTest() : SignedApplicationTest(240000) {}

    // The service checks a program's code when it first connects, and remembers the verdict. On a
    // loaded machine under the sanitizers that first check of the tool can take longer than the tool
    // waits for an answer (5 s): the tool sets `limit` again until it is answered, so that the action
    // the test judges next meets a service ready for it.
    static void untilTheToolIsAnswered(int limit) {
        CtlRun accepted;
        ASSERT_TRUE(waitFor(
            [&] {
                accepted = brenmoralixctl({QStringLiteral("set-limit"), QString::number(limit)});
                return accepted.exitCode == 0;
            },
            120000))
            << accepted.standardError.toStdString() << "\n"
            << serviceLog();
    }
};

// Runs signed as the application, so that it can read the service's state itself.
TEST_F(ActionsEndToEndTest, SetLimitMovesTheBatteryLimitAndLeavesTheOtherSettingsAsTheyWere) {
    if (!runsSigned())
        return;
    {
        platform::FilePreferences application(platform::paths::Domain::User,
                                              QString(platform::preferenceDomains::application));
        ASSERT_TRUE(savedSettings::store(application, usersRecord()));
    }
    ASSERT_NO_FATAL_FAILURE(startOnMains(60));

    // The application has put the user's record in force.
    XPCClient client;
    bool connected = false;
    std::optional<KXBatteryState> pushed;
    client.onConnectionChange = [&connected](bool up) { connected = up; };
    client.onStateChange = [&pushed](const KXBatteryState& state) { pushed = state; };
    // The service's start and its first check of this program's code.
    ASSERT_TRUE(waitFor([&] { return connected; }, 90000)) << "the service never accepted the test\n" << serviceLog();
    client.updateSettings(usersRecord());
    ASSERT_TRUE(waitFor([&] { return hardwareLimit() == 70; }, 60000)) << hardwareLimit() << "\n" << serviceLog();

    // The service rebuilds its whole state record on a reading; moving the adapter makes one.
    const auto stateAfterAReadingOn = [&](const char* source) {
        pushed.reset();
        const bool plug = QLatin1String(source) == QLatin1String("AC");
        EXPECT_TRUE(simctl(plug ? QStringList{QStringLiteral("plug"), QStringLiteral("96")}
                                : QStringList{QStringLiteral("unplug")}));
        EXPECT_TRUE(waitFor([&] { return pushed && pushed->powerSource == QLatin1String(source); }, 60000))
            << "no state on " << source << "\n"
            << serviceLog();
        return pushed.value_or(KXBatteryState{});
    };
    ASSERT_EQ(stateAfterAReadingOn("Battery").customHysteresis, 6) << serviceLog();
    stateAfterAReadingOn("AC");

    ASSERT_NO_FATAL_FAILURE(untilTheToolIsAnswered(70));
    const CtlRun run = brenmoralixctl({QStringLiteral("set-limit"), QStringLiteral("85")});
    EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    EXPECT_EQ(run.standardOutput, QStringLiteral("Charge limit set to 85%."));
    EXPECT_TRUE(waitFor([&] { return hardwareLimit() == 85; }, 60000)) << hardwareLimit() << "\n" << serviceLog();

    const KXBatteryState after = stateAfterAReadingOn("Battery");
    EXPECT_EQ(after.customChargeLimit, 85);
    EXPECT_EQ(after.customHysteresis, 6) << "the action reset the recharge band";
    EXPECT_FALSE(after.isStorageModeEnabled);
    EXPECT_TRUE(after.calibrationAutoTriggerEnabled) << "the action reset the calibration automation";
    EXPECT_EQ(after.calibrationAutoWindowMode, QStringLiteral("custom"));
    EXPECT_EQ(after.calibrationAutoStartHour, 1);
    EXPECT_EQ(after.calibrationAutoEndHour, 5);
}

TEST_F(ActionsEndToEndTest, WithTheServiceStoppedAnActionFailsWithAClearMessage) {
    ASSERT_NO_FATAL_FAILURE(startOnMains(60));
    // Accepted once the service listens and has checked the tool.
    ASSERT_NO_FATAL_FAILURE(untilTheToolIsAnswered(90));
    ASSERT_TRUE(waitFor([&] { return hardwareLimit() == 90; }, 60000)) << hardwareLimit();

    // The status names the machine the service chose at its start, and the limit in force.
    const CtlRun status = brenmoralixctl({QStringLiteral("status")});
    EXPECT_EQ(status.exitCode, 0) << status.standardError.toStdString();
    EXPECT_TRUE(status.standardOutput.startsWith(QStringLiteral("Machine: simulated Mac (BRX_ROOT is set)\nBattery: ")))
        << status.standardOutput.toStdString();
    EXPECT_TRUE(status.standardOutput.contains(QStringLiteral("\nLimit: 90% (")))
        << status.standardOutput.toStdString();

    programs.stopService();
    // Without the service: the machine as it was described, and why the rest is missing.
    const CtlRun alone = brenmoralixctl({QStringLiteral("status")});
    EXPECT_EQ(alone.exitCode, 1);
    EXPECT_EQ(alone.standardOutput, QStringLiteral("Machine: simulated Mac (BRX_ROOT is set)"));
    EXPECT_TRUE(alone.standardError.contains(QStringLiteral("Cannot reach the Brenmoralix service")))
        << alone.standardError.toStdString();

    const CtlRun refused = brenmoralixctl({QStringLiteral("set-limit"), QStringLiteral("75")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.standardOutput.isEmpty()) << refused.standardOutput.toStdString();
    EXPECT_EQ(refused.standardError.toStdString(),
              "brenmoralixctl: Cannot reach the Brenmoralix service (the connection was invalidated). Check that it "
              "is installed and running.");
}

// A top-up from the command-line program charges to full once and leaves the user's limit as it was:
// in the service's record while the battery charges, and in force again once it is full.
TEST_F(ActionsEndToEndTest, ATopUpChargesToFullOnceAndTheUsersLimitHoldsAgainAfterIt) {
    ASSERT_NO_FATAL_FAILURE(startOnMains(96));
    ASSERT_NO_FATAL_FAILURE(untilTheToolIsAnswered(75));
    ASSERT_TRUE(waitFor([&] { return hardwareLimit() == 75; }, 60000)) << hardwareLimit();

    const CtlRun run = brenmoralixctl({QStringLiteral("top-up")});
    EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    EXPECT_EQ(run.standardOutput, QStringLiteral("Topping up to 100%."));
    ASSERT_TRUE(waitFor([&] { return hardwareLimit() == 100; }, 60000)) << hardwareLimit() << "\n" << serviceLog();
    const CtlRun during = brenmoralixctl({QStringLiteral("status")});
    EXPECT_TRUE(during.standardOutput.contains(QStringLiteral("\nLimit: 75% (")))
        << during.standardOutput.toStdString();

    ASSERT_TRUE(simctl({QStringLiteral("speed"), QStringLiteral("60")}));
    ASSERT_TRUE(waitFor([&] { return e2e::chargePercent() >= 100; }, 120000)) << e2e::chargePercent();
    EXPECT_TRUE(waitFor([&] { return hardwareLimit() == 75; }, 60000)) << hardwareLimit() << "\n" << serviceLog();
    const CtlRun after = brenmoralixctl({QStringLiteral("status")});
    EXPECT_TRUE(after.standardOutput.contains(QStringLiteral("\nLimit: 75% ("))) << after.standardOutput.toStdString();
}

// What the program refuses before it reaches the service: a value no one means, and saved settings
// it cannot read, which it leaves as they are for the application rather than sending the defaults
// in their place.
TEST(ControlToolProgramTest, RefusesValuesOutOfRangeAndAnUnreadableSettingsFile) {
    testsupport::TestRoot root;
    // Not on a terminal: nobody to ask for a value left out or for a confirmation.
    const struct {
        QStringList arguments;
        int exitCode;
        const char* error;
    } refused[] = {
        {{"set-limit", "-5"}, 2, "brenmoralixctl: Charge Limit (%) must be from 0 to 100, not -5."},
        {{"set-limit", "101"}, 2, "brenmoralixctl: Charge Limit (%) must be from 0 to 100, not 101."},
        {{"--yes", "discharge", "-1"}, 2, "Target Percentage must be from 0 to 100, not -1."},
        {{"set-limit"},
         2,
         "brenmoralixctl: set-limit needs a value: Charge Limit (%). For example: brenmoralixctl set-limit 80."},
        {{"--yes", "discharge"}, 2, "brenmoralixctl: discharge needs a value: Target Percentage."},
        {{"discharge", "30"}, 1, "brenmoralixctl: discharge needs confirmation: run it again with --yes."},
        {{"normal-mode"}, 1, "brenmoralixctl: normal-mode needs confirmation: run it again with --yes."},
        {{"--yes", "status"}, 2, "brenmoralixctl: status asks for no confirmation: leave out --yes"},
    };
    for (const auto& c : refused) {
        const CtlRun run = brenmoralixctl(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(run.standardError.contains(QString::fromUtf8(c.error))) << run.standardError.toStdString();
    }

    // A verb's own help.
    const CtlRun help = brenmoralixctl({QStringLiteral("discharge"), QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.standardOutput.startsWith(QStringLiteral("Usage: brenmoralixctl [--yes] discharge target")))
        << help.standardOutput.toStdString();
    EXPECT_FALSE(help.standardOutput.contains(QStringLiteral("set-limit"))) << help.standardOutput.toStdString();
    const CtlRun statusHelp = brenmoralixctl({QStringLiteral("status"), QStringLiteral("--help")});
    EXPECT_EQ(statusHelp.exitCode, 0);
    EXPECT_TRUE(statusHelp.standardOutput.startsWith(QStringLiteral("Usage: brenmoralixctl status\n")))
        << statusHelp.standardOutput.toStdString();

    // A description the service could not finish writing (its disk full) names no machine.
    const QString description = platform::paths::machineDescriptionFile();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(description).absolutePath()));
    ASSERT_TRUE(QFile(description).open(QIODevice::WriteOnly));
    const CtlRun status = brenmoralixctl({QStringLiteral("status")});
    EXPECT_EQ(status.exitCode, 1);
    EXPECT_EQ(status.standardOutput, QStringLiteral("Machine: not known (the service says which when it starts)."));

    const QString settings = platform::FilePreferences::pathOf(platform::paths::Domain::User,
                                                               QString(platform::preferenceDomains::application));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(settings).absolutePath()));
    QFile file(settings);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{not json");
    file.close();
    const CtlRun run = brenmoralixctl({QStringLiteral("set-limit"), QStringLiteral("70")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.standardError.contains(QStringLiteral("Your saved settings cannot be read")))
        << run.standardError.toStdString();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("{not json")) << "the application's file is left as it was";
}

} // namespace
