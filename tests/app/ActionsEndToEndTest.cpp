#include "Brenmoralix/shell/BrenmoralixIntents.h"
#include "Brenmoralix/shell/XPCClient.h"
#include "tests/app/MachineAndService.h"

#include "core/model/SavedSettings.h"
#include "platform/prefs/FilePreferences.h"

#include <gtest/gtest.h>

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
    if (!ctl.waitForFinished(30000) || ctl.exitStatus() != QProcess::NormalExit) {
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
    ActionsEndToEndTest() : SignedApplicationTest(150000) {}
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
    ASSERT_TRUE(waitFor([&] { return connected; }, 15000)) << "the service never accepted the test\n" << serviceLog();
    client.updateSettings(usersRecord());
    ASSERT_TRUE(waitFor([&] { return hardwareLimit() == 70; }, 30000)) << hardwareLimit() << "\n" << serviceLog();

    // The service rebuilds its whole state record on a reading; moving the adapter makes one.
    const auto stateAfterAReadingOn = [&](const char* source) {
        pushed.reset();
        const bool plug = QLatin1String(source) == QLatin1String("AC");
        EXPECT_TRUE(simctl(plug ? QStringList{QStringLiteral("plug"), QStringLiteral("96")}
                                : QStringList{QStringLiteral("unplug")}));
        EXPECT_TRUE(waitFor([&] { return pushed && pushed->powerSource == QLatin1String(source); }, 30000))
            << "no state on " << source << "\n"
            << serviceLog();
        return pushed.value_or(KXBatteryState{});
    };
    ASSERT_EQ(stateAfterAReadingOn("Battery").customHysteresis, 6) << serviceLog();
    stateAfterAReadingOn("AC");

    const CtlRun run = brenmoralixctl({QStringLiteral("set-limit"), QStringLiteral("85")});
    EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    EXPECT_EQ(run.standardOutput, QStringLiteral("Charge limit set to 85%."));
    EXPECT_TRUE(waitFor([&] { return hardwareLimit() == 85; }, 30000)) << hardwareLimit() << "\n" << serviceLog();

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
    // Accepted once the service listens.
    CtlRun accepted;
    ASSERT_TRUE(waitFor(
        [&] {
            accepted = brenmoralixctl({QStringLiteral("set-limit"), QStringLiteral("90")});
            return accepted.exitCode == 0;
        },
        15000))
        << accepted.standardError.toStdString() << "\n"
        << serviceLog();
    ASSERT_TRUE(waitFor([&] { return hardwareLimit() == 90; }, 30000)) << hardwareLimit();

    programs.stopService();
    const CtlRun refused = brenmoralixctl({QStringLiteral("set-limit"), QStringLiteral("75")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.standardOutput.isEmpty()) << refused.standardOutput.toStdString();
    EXPECT_EQ(refused.standardError.toStdString(),
              "brenmoralixctl: Cannot reach the Brenmoralix service (the connection was invalidated). Check that it "
              "is installed and running.");
}

} // namespace
