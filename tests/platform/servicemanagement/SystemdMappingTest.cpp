/*
 * Checks how launchd-style requests are translated for systemd, without running a real process.
 * The first two tests call the pure mapping functions: unit properties into a launchctl listing,
 * launchctl arguments into a helper verb, and a verb into systemctl arguments. The others drive a
 * SystemdServiceManager over a fake process runner, whose recorded requests show which commands
 * were issued.
 */
#include "platform/process/FakeProcessRunner.h"
#include "platform/servicemanagement/SystemdServiceManager.h"

#include <gtest/gtest.h>

using namespace platform::servicemanagement;

namespace {

TEST(SystemdMapping, TheListingAnswersAsLaunchdFromTheUnitsState) {
    struct Case {
        const char* show;
        int exitStatus;
        bool hasPid;
    };
    // A loaded unit counts as listed when it is enabled or when it is active or starting: the
    // third case is disabled yet activating with process 7, so it exits 0 with a PID. Disabled and
    // inactive gives 113, as do a missing unit and empty output. MainPID=0 means no process, so
    // the failed but enabled unit is listed without a PID.
    const Case cases[] = {
        {"LoadState=loaded\nUnitFileState=enabled\nActiveState=active\nMainPID=4242\n", 0, true},
        {"LoadState=loaded\nUnitFileState=enabled\nActiveState=failed\nMainPID=0\n", 0, false},
        {"LoadState=loaded\nUnitFileState=disabled\nActiveState=activating\nMainPID=7\n", 0, true},
        {"LoadState=loaded\nUnitFileState=disabled\nActiveState=inactive\nMainPID=0\n", 113, false},
        {"LoadState=not-found\nUnitFileState=\nActiveState=inactive\nMainPID=0\n", 113, false},
        {"", 113, false},
    };
    for (const Case& c : cases) {
        const auto listing =
            systemd::launchctlListing(QStringLiteral("app.brenmoralix.daemon"), QString::fromUtf8(c.show));
        EXPECT_EQ(listing.exitStatus, c.exitStatus) << c.show;
        EXPECT_EQ(listing.standardOutput.contains(QStringLiteral("\"PID\" =")), c.hasPid) << c.show;
    }
    // ActiveState is left out here: being enabled is enough for a listing. The exact tab, spacing
    // and semicolon are checked because callers search this text for the PID line.
    const auto pid =
        systemd::launchctlListing(QStringLiteral("app.brenmoralix.daemon"),
                                  QStringLiteral("LoadState=loaded\nUnitFileState=enabled\nMainPID=4242\n"));
    EXPECT_TRUE(pid.standardOutput.contains(QStringLiteral("\t\"PID\" = 4242;\n")));
    // Another job's label is never answered from our unit.
    EXPECT_EQ(systemd::launchctlListing(QStringLiteral("other.job"),
                                        QStringLiteral("LoadState=loaded\nUnitFileState=enabled\nMainPID=4242\n"))
                  .exitStatus,
              113);
}

TEST(SystemdMapping, LaunchctlLinesMapOntoTheHelpersFixedVerbs) {
    struct Case {
        QStringList args;
        std::optional<QString> verb;
    };
    // With -k a kickstart becomes "restart", without it "start". A line maps only if it names our
    // job in the system domain, so another label, a gui domain, an unlisted subcommand or an empty
    // list gives no verb.
    const Case cases[] = {
        {{"bootstrap", "system", "/Library/LaunchDaemons/app.brenmoralix.daemon.plist"}, "enable"},
        {{"kickstart", "-k", "system/app.brenmoralix.daemon"}, "restart"},
        {{"kickstart", "system/app.brenmoralix.daemon"}, "start"},
        {{"bootout", "system/app.brenmoralix.daemon"}, "disable"},
        {{"kickstart", "-k", "system/other.job"}, std::nullopt},
        {{"bootout", "gui/501/app.brenmoralix.daemon"}, std::nullopt},
        {{"remove", "app.brenmoralix.daemon"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(systemd::helperVerbForLaunchctl(c.args), c.verb) << c.args.join(' ').toStdString();

    EXPECT_EQ(systemd::helperCommand("enable"), (QStringList{"enable", "--now", "app.brenmoralix.daemon.service"}));
    EXPECT_EQ(systemd::helperCommand("disable"), (QStringList{"disable", "--now", "app.brenmoralix.daemon.service"}));
    EXPECT_EQ(systemd::helperCommand("restart"), (QStringList{"restart", "app.brenmoralix.daemon.service"}));
    // The verb is matched as a whole, so extra words cannot slip further arguments into the
    // systemctl command.
    EXPECT_FALSE(systemd::helperCommand("enable --now evil.service"));
    EXPECT_FALSE(systemd::helperCommand(""));
}

TEST(SystemdMapping, RegistrationGoesThroughPkexecAndTheHelperAndADeclinedDialogIsAnAuthorisationFailure) {
    platform::FakeProcessRunner runner;
    // Captured by reference below, so changing it later alters what the next helper call returns.
    int pkexecStatus = 0;
    runner.setHandler([&](const platform::ProcessRequest& request) {
        // State queries get a unit that is installed but disabled; any other program, here pkexec,
        // ends with the status chosen by the test.
        if (request.executable.endsWith("systemctl"))
            return platform::FakeProcessRunner::exited(0, "LoadState=loaded\nUnitFileState=disabled\n");
        return platform::FakeProcessRunner::exited(pkexecStatus);
    });
    SystemdServiceManager manager(runner, XdgLoginItems({}, {}, {}));
    const AppService daemon = manager.daemon(QStringLiteral("app.brenmoralix.daemon.plist"));
    EXPECT_EQ(daemon.status(), ServiceStatus::NotRegistered);

    EXPECT_FALSE(daemon.registerService());
    // Taken as the last request, so the helper call must be the final process that registration
    // starts.
    const platform::ProcessRequest helper = runner.requests().back();
    EXPECT_EQ(helper.executable, "/usr/bin/pkexec");
    EXPECT_EQ(helper.arguments, (QStringList{BRX_SERVICE_HELPER_PATH, "enable"}));

    // pkexec exits with 126 when the dialog is dismissed and 127 when authorisation is not
    // obtained; both must be reported as an authorisation failure.
    for (const int declined : {126, 127}) {
        pkexecStatus = declined;
        const auto error = daemon.registerService();
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(errorDomain::serviceManagement, errorCode::authorizationFailure));
    }
    // Any other failure status, such as 1 from the helper itself, is an internal failure and not a
    // refusal by the user.
    pkexecStatus = 1;
    // The fake unit still reads as disabled, yet unregistering must reach the helper with
    // "disable".
    const auto failed = daemon.unregisterService();
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->is(errorDomain::serviceManagement, errorCode::internalFailure));
    EXPECT_EQ(runner.requests().back().arguments.last(), "disable");
}

TEST(SystemdMapping, AUnitThatIsNotInstalledIsNotFoundAndCannotBeRegistered) {
    platform::FakeProcessRunner runner;
    runner.setHandler([](const platform::ProcessRequest&) {
        return platform::FakeProcessRunner::exited(0, "LoadState=not-found\nUnitFileState=\n");
    });
    SystemdServiceManager manager(runner, XdgLoginItems({}, {}, {}));
    const AppService daemon = manager.daemon(QStringLiteral("app.brenmoralix.daemon.plist"));
    EXPECT_EQ(daemon.status(), ServiceStatus::NotFound);
    const auto error = daemon.registerService();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(errorDomain::serviceManagement, errorCode::jobPlistNotFound));
    // The missing unit has to be noticed from the state query alone, so the user is never asked
    // for a password in vain.
    for (const auto& request : runner.requests())
        EXPECT_NE(request.executable, "/usr/bin/pkexec");
}

} // namespace
