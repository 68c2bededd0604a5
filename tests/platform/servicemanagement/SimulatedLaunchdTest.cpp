#include "platform/simmac/SimulatedLaunchd.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/servicemanagement/ServiceManager.h"
#include "platform/servicemanagement/SimulatedServiceManager.h"
#include "platform/simmac/MachineService.h"
#include "platform/simmac/SimulatedMac.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QThread>

#include <functional>

#include <csignal>
#include <unistd.h>

using platform::simmac::SimulatedLaunchd;
namespace sm = platform::servicemanagement;

namespace {

const QString kPlist = QStringLiteral("app.brenmoralix.daemon.plist");
const QString kLabel = QStringLiteral("app.brenmoralix.daemon");

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// A line to a simulated Mac whose service manager is `launchd` (none: a machine that runs none), as
// its socket serves the application.
class LaunchdChannel final : public platform::machine::MachineChannel {
public:
    explicit LaunchdChannel(SimulatedLaunchd* launchd) { service_.setServiceManager(launchd); }

    platform::machine::MachineReply call(const QString& op, const QJsonObject& args) override {
        const QJsonObject reply = service_.handle(0, QJsonObject{{"op", op}, {"args", args}});
        platform::machine::MachineReply result;
        result.ok = reply.value(QStringLiteral("ok")).toBool();
        result.result = reply.value(QStringLiteral("result")).toObject();
        return result;
    }
    int addEventHandler(EventHandler) override { return 0; }
    void removeEventHandler(int) override {}

private:
    platform::ManualScheduler clock_;
    platform::simmac::SimulatedMac mac_{platform::simmac::SimulatedMacProfile::defaultProfile(), clock_};
    platform::simmac::MachineService service_{mac_};
};

class SimulatedLaunchdTest : public ::testing::Test {
protected:
    void SetUp() override {
        bundle = makeBundle(QStringLiteral("Brenmoralix.app"), QStringLiteral("Contents/MacOS/BrenmoralixDaemon"));
        stateDir = dir.filePath(QStringLiteral("launchd"));
    }

    // A bundle whose daemon definition names `program` (relative to the bundle), a script that waits
    // (`body`, by default until it is signalled).
    QString makeBundle(const QString& name, const QString& program,
                       const QByteArray& body = QByteArrayLiteral("exec sleep 600\n"),
                       const QString& moreDefinition = {}) const {
        const QString path = dir.filePath(name);
        QDir().mkpath(path + QStringLiteral("/Contents/MacOS"));
        QDir().mkpath(path + QStringLiteral("/Contents/Library/LaunchDaemons"));
        QFile script(path + QStringLiteral("/Contents/MacOS/BrenmoralixDaemon"));
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n" + body);
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile plist(path + QStringLiteral("/Contents/Library/LaunchDaemons/") + kPlist);
        EXPECT_TRUE(plist.open(QIODevice::WriteOnly));
        plist.write(QStringLiteral("<plist version=\"1.0\"><dict><key>Label</key><string>%1</string>"
                                   "<key>BundleProgram</key><string>%2</string>%3</dict></plist>")
                        .arg(kLabel, program, moreDefinition)
                        .toUtf8());
        return path;
    }

    SimulatedLaunchd::Caller owner() const { return {::geteuid(), bundle}; }

    static QString status(const SimulatedLaunchd& launchd, const SimulatedLaunchd::Caller& caller) {
        return launchd.status(kPlist, caller).value("status").toString();
    }

    static std::optional<int> errorCode(const QJsonObject& reply) {
        if (!reply.contains("error"))
            return std::nullopt;
        return reply.value("error").toObject().value("code").toInt();
    }

    static bool running(SimulatedLaunchd& launchd) {
        const auto listing = launchd.runLaunchctl({QStringLiteral("list"), kLabel});
        return listing.exitStatus == 0 && listing.standardOutput.contains(QStringLiteral("\"PID\" ="));
    }

    QTemporaryDir dir;
    QString bundle;
    QString stateDir;
};

TEST_F(SimulatedLaunchdTest, TheMachinesOwnUserRegistersAndTheJobRunsAndSurvivesARestartOfTheMachine) {
    {
        SimulatedLaunchd launchd(stateDir);
        EXPECT_EQ(status(launchd, owner()), "notRegistered");
        EXPECT_EQ(launchd.runLaunchctl({QStringLiteral("list"), kLabel}).exitStatus, 113);
        EXPECT_FALSE(errorCode(launchd.registerDaemon(kPlist, owner())));
        EXPECT_EQ(status(launchd, owner()), "enabled");
        EXPECT_TRUE(waitFor([&] { return running(launchd); }));
    }
    SimulatedLaunchd again(stateDir);
    EXPECT_EQ(status(again, owner()), "enabled");
    EXPECT_FALSE(running(again));
    again.startJobs();
    EXPECT_TRUE(waitFor([&] { return running(again); }));

    EXPECT_FALSE(errorCode(again.unregisterDaemon(kPlist, owner())));
    EXPECT_EQ(status(again, owner()), "notRegistered");
    EXPECT_EQ(again.runLaunchctl({QStringLiteral("list"), kLabel}).exitStatus, 113);
    EXPECT_EQ(errorCode(again.unregisterDaemon(kPlist, owner())), sm::errorCode::jobNotFound);
}

TEST_F(SimulatedLaunchdTest, TheServiceManagerTellsWhetherTheJobRunsAsLaunchctlListsIt) {
    SimulatedLaunchd launchd(stateDir);
    const auto services = [this](SimulatedLaunchd* manager) {
        return sm::SimulatedServiceManager(std::make_shared<LaunchdChannel>(manager),
                                           {bundle, QStringLiteral("app.brenmoralix"), dir.filePath("autostart")});
    };
    sm::SimulatedServiceManager machine = services(&launchd);
    EXPECT_EQ(machine.jobRuns(kLabel), false) << "not registered";
    EXPECT_FALSE(errorCode(launchd.registerDaemon(kPlist, owner())));
    ASSERT_TRUE(waitFor([&] { return running(launchd); }));
    EXPECT_EQ(machine.jobRuns(kLabel), true);
    EXPECT_EQ(machine.jobRuns(QStringLiteral("app.brenmoralix.other")), false);
    EXPECT_EQ(launchd.runLaunchctl({QStringLiteral("bootout"), QStringLiteral("system/") + kLabel}).exitStatus, 0);
    ASSERT_TRUE(waitFor([&] { return !running(launchd); }));
    EXPECT_EQ(machine.jobRuns(kLabel), false) << "registered, its process stopped";
    EXPECT_EQ(services(nullptr).jobRuns(kLabel), false) << "a machine without a service manager runs no job";
}

TEST_F(SimulatedLaunchdTest, ApprovalIsAskedOfAnotherUserOrWhenSetAndTheOwnerDecides) {
    SimulatedLaunchd launchd(stateDir);
    const SimulatedLaunchd::Caller otherUser{::geteuid() + 1000, bundle};
    EXPECT_FALSE(errorCode(launchd.registerDaemon(kPlist, otherUser)));
    EXPECT_EQ(status(launchd, otherUser), "requiresApproval");
    EXPECT_EQ(launchd.runLaunchctl({QStringLiteral("list"), kLabel}).exitStatus, 113);

    // Refused: the registration is gone, nothing half-installed.
    EXPECT_TRUE(launchd.decide(kLabel, false));
    EXPECT_EQ(status(launchd, otherUser), "notRegistered");

    launchd.setApproval(SimulatedLaunchd::Approval::Ask);
    EXPECT_FALSE(errorCode(launchd.registerDaemon(kPlist, owner())));
    EXPECT_EQ(status(launchd, owner()), "requiresApproval");
    EXPECT_TRUE(launchd.decide(kLabel, true));
    EXPECT_EQ(status(launchd, owner()), "enabled");
    EXPECT_TRUE(waitFor([&] { return running(launchd); }));
    EXPECT_FALSE(launchd.decide(QStringLiteral("no.such.job"), true));
}

TEST_F(SimulatedLaunchdTest, RefusalsAndInjectedFailuresLeaveNothingRegistered) {
    SimulatedLaunchd launchd(stateDir);
    launchd.setApproval(SimulatedLaunchd::Approval::Deny);
    EXPECT_EQ(errorCode(launchd.registerDaemon(kPlist, owner())), sm::errorCode::authorizationFailure);
    EXPECT_EQ(status(launchd, owner()), "notRegistered");

    launchd.setApproval(SimulatedLaunchd::Approval::Automatic);
    launchd.setRegisterFailure(sm::errorCode::invalidSignature);
    EXPECT_EQ(errorCode(launchd.registerDaemon(kPlist, owner())), sm::errorCode::invalidSignature);
    EXPECT_EQ(status(launchd, owner()), "notRegistered");
    launchd.setRegisterFailure(std::nullopt);

    // A definition that points outside its bundle, and a caller that is no bundle.
    const QString escaping =
        makeBundle(QStringLiteral("Evil.app"), QStringLiteral("../Brenmoralix.app/Contents/MacOS/BrenmoralixDaemon"));
    EXPECT_EQ(errorCode(launchd.registerDaemon(kPlist, {::geteuid(), escaping})), sm::errorCode::jobPlistNotFound);
    EXPECT_EQ(errorCode(launchd.registerDaemon(kPlist, {::geteuid(), QString()})), sm::errorCode::jobPlistNotFound);
    EXPECT_EQ(status(launchd, {::geteuid(), QString()}), "notFound");
    EXPECT_EQ(errorCode(launchd.registerDaemon(QStringLiteral("../x.plist"), owner())),
              sm::errorCode::jobPlistNotFound);
}

TEST_F(SimulatedLaunchdTest, LaunchctlRestartsOnlyRegisteredJobsAndNeverBootstrapsAnotherDefinition) {
    SimulatedLaunchd launchd(stateDir);
    launchd.setStartFailure(true);
    ASSERT_FALSE(errorCode(launchd.registerDaemon(kPlist, owner())));
    // Loaded, not running: the listing has no PID.
    const auto loaded = launchd.runLaunchctl({QStringLiteral("list"), kLabel});
    EXPECT_EQ(loaded.exitStatus, 0);
    EXPECT_FALSE(loaded.standardOutput.contains(QStringLiteral("PID")));

    launchd.setStartFailure(false);
    EXPECT_EQ(launchd.runLaunchctl({QStringLiteral("kickstart"), QStringLiteral("-k"), "system/" + kLabel}).exitStatus,
              0);
    EXPECT_TRUE(waitFor([&] { return running(launchd); }));

    EXPECT_EQ(launchd.runLaunchctl({QStringLiteral("bootstrap"), QStringLiteral("system"), launchd.legacyPath(kPlist)})
                  .exitStatus,
              5);
    EXPECT_EQ(launchd.runLaunchctl({QStringLiteral("kickstart"), QStringLiteral("-k"), QStringLiteral("system/other")})
                  .exitStatus,
              113);
    EXPECT_EQ(launchd.runLaunchctl({QStringLiteral("rm"), QStringLiteral("-rf")}).exitStatus, 64);

    EXPECT_EQ(launchd.runLaunchctl({QStringLiteral("bootout"), "system/" + kLabel}).exitStatus, 0);
    EXPECT_FALSE(running(launchd));
}

// An upgrade: the old service is unregistered and the new one registered at once. The old one's stop
// takes as long as it takes (the real service resets the SMC through the machine meanwhile), so the
// manager answers without waiting for it, and starts the new one only once the old one has ended.
TEST_F(SimulatedLaunchdTest, AStoppingJobDoesNotHoldTheManagerAndItsSuccessorWaitsForItsEnd) {
    // On SIGTERM the job marks that it is stopping and ends only once the test lets it.
    bundle = makeBundle(QStringLiteral("Slow.app"), QStringLiteral("Contents/MacOS/BrenmoralixDaemon"),
                        "here=$(dirname \"$0\")\n"
                        "trap 'touch \"$here/stopping\"; "
                        "until [ -e \"$here/release\" ]; do sleep 0.05; done; touch \"$here/ended\"; exit 0' TERM\n"
                        "touch \"$here/started-$$\"\n"
                        // Short sleeps: no child outlives a killed job holding the test's output open.
                        "while :; do sleep 0.1; done\n");
    const QString marks = bundle + QStringLiteral("/Contents/MacOS/");
    const auto starts = [&] { return QDir(marks).entryList({QStringLiteral("started-*")}).size(); };
    SimulatedLaunchd launchd(stateDir);
    ASSERT_FALSE(errorCode(launchd.registerDaemon(kPlist, owner())));
    ASSERT_TRUE(waitFor([&] { return running(launchd) && starts() == 1; }));

    EXPECT_FALSE(errorCode(launchd.unregisterDaemon(kPlist, owner())));
    EXPECT_FALSE(errorCode(launchd.registerDaemon(kPlist, owner())));
    EXPECT_EQ(status(launchd, owner()), "enabled");
    ASSERT_TRUE(waitFor([&] { return QFile::exists(marks + QStringLiteral("stopping")); }));
    // The old one is still on its way out: the new one is loaded, not started.
    EXPECT_FALSE(running(launchd));
    EXPECT_EQ(starts(), 1);

    ASSERT_TRUE(QFile(marks + QStringLiteral("release")).open(QIODevice::WriteOnly));
    ASSERT_TRUE(waitFor([&] { return running(launchd) && starts() == 2; }));
    // It ended by itself, not by the kill after the grace.
    EXPECT_TRUE(QFile::exists(marks + QStringLiteral("ended")));
    EXPECT_EQ(launchd.runLaunchctl({QStringLiteral("list"), kLabel}).standardOutput.count(QStringLiteral("PID")), 1);
}

// A job left killed, or stopped for a restart, is followed by its step after the end before anything
// else of it runs: the service's reset of the keys it may have left forcing. The step is told how the
// job ended, as systemd tells it: killed ("signal") or stopped as asked ("success").
TEST_F(SimulatedLaunchdTest, TheStepAfterAJobsEndRunsWhateverEndedItAndBeforeItStartsAgain) {
    const QString log = dir.filePath(QStringLiteral("runs.log"));
    bundle = makeBundle(
        QStringLiteral("Resetting.app"), QStringLiteral("Contents/MacOS/BrenmoralixDaemon"),
        QStringLiteral("if [ \"$1\" = --reset-charging ]; then echo \"reset $SERVICE_RESULT\" >> '%1'; exit 0; fi\n"
                       "echo run >> '%1'\nexec sleep 600\n")
            .arg(log)
            .toUtf8(),
        QStringLiteral("<key>StopPostArguments</key><array><string>--reset-charging</string></array>"));
    const auto runs = [&] {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)
                                              : QStringList();
    };
    const auto pid = [](SimulatedLaunchd& launchd) {
        const QJsonArray jobs = launchd.state().value("jobs").toArray();
        return jobs.isEmpty() ? 0 : jobs.first().toObject().value("pid").toInt();
    };
    SimulatedLaunchd launchd(stateDir);
    EXPECT_FALSE(errorCode(launchd.registerDaemon(kPlist, owner())));
    ASSERT_TRUE(waitFor([&] { return runs() == QStringList{"run"} && pid(launchd) > 0; }));

    // Killed, with nothing to start it again: the step runs all the same.
    launchd.setStartFailure(true);
    ASSERT_EQ(::kill(pid(launchd), SIGKILL), 0);
    EXPECT_TRUE(waitFor([&] {
        return runs() == QStringList({"run", "reset signal"});
    })) << runs().join(' ').toStdString();

    // A restart: the old process ends, its step runs, then the new process starts.
    launchd.setStartFailure(false);
    EXPECT_EQ(launchd.runLaunchctl({QStringLiteral("kickstart"), QStringLiteral("-k"), "system/" + kLabel}).exitStatus,
              0);
    ASSERT_TRUE(waitFor([&] { return runs().size() == 3 && pid(launchd) > 0; })) << runs().join(' ').toStdString();
    EXPECT_EQ(launchd.runLaunchctl({QStringLiteral("kickstart"), QStringLiteral("-k"), "system/" + kLabel}).exitStatus,
              0);
    EXPECT_TRUE(waitFor([&] { return runs().size() == 5; })) << runs().join(' ').toStdString();
    EXPECT_EQ(runs(), QStringList({"run", "reset signal", "run", "reset success", "run"}));
    // The machine's shutdown waits for the last step too.
    if (launchd.shutdown()) {
        EXPECT_TRUE(waitFor([&] { return runs().size() == 6; }));
    }
    EXPECT_EQ(runs().last(), QStringLiteral("reset success"));
}

// Kept alive only after an end that was not clean, with a signal of its own for a restart: a clean
// exit is the job's end, kickstart -k stops it with that signal and starts it again at once, and the
// step after each end is told the exit status, as systemd tells it.
TEST_F(SimulatedLaunchdTest, AJobKeptAliveOnlyOnFailureEndsForGoodOnACleanExitAndRestartsWithItsOwnSignal) {
    const QString log = dir.filePath(QStringLiteral("runs.log"));
    bundle = makeBundle(QStringLiteral("Resetting.app"), QStringLiteral("Contents/MacOS/BrenmoralixDaemon"),
                        QStringLiteral("if [ \"$1\" = --reset-charging ]; then\n"
                                       "  echo \"reset $SERVICE_RESULT $EXIT_CODE $EXIT_STATUS\" >> '%1'; exit 0\n"
                                       "fi\n"
                                       "echo run >> '%1'\ntrap 'exit 75' USR2\ntrap 'exit 0' TERM\n"
                                       "while :; do sleep 1; done\n")
                            .arg(log)
                            .toUtf8(),
                        QStringLiteral("<key>StopPostArguments</key><array><string>--reset-charging</string></array>"
                                       "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>"
                                       "<key>RestartKillSignal</key><string>SIGUSR2</string>"));
    const auto runs = [&] {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)
                                              : QStringList();
    };
    const auto job = [](SimulatedLaunchd& launchd) {
        const QJsonArray jobs = launchd.state().value("jobs").toArray();
        return jobs.isEmpty() ? QJsonObject() : jobs.first().toObject();
    };
    const auto pid = [&](SimulatedLaunchd& launchd) { return job(launchd).value("pid").toInt(); };
    SimulatedLaunchd launchd(stateDir);
    EXPECT_FALSE(errorCode(launchd.registerDaemon(kPlist, owner())));
    ASSERT_TRUE(waitFor([&] { return runs() == QStringList{"run"} && pid(launchd) > 0; }));

    // A restart: stopped with its own signal, its step told so, and started again at once.
    EXPECT_EQ(launchd.runLaunchctl({QStringLiteral("kickstart"), QStringLiteral("-k"), "system/" + kLabel}).exitStatus,
              0);
    ASSERT_TRUE(waitFor([&] { return runs().size() == 3 && pid(launchd) > 0; })) << runs().join(' ').toStdString();
    EXPECT_EQ(runs()[1], QStringLiteral("reset exit-code exited 75"));

    // A clean end by someone's SIGTERM: the step runs, and nothing starts the job again.
    ASSERT_EQ(::kill(pid(launchd), SIGTERM), 0);
    ASSERT_TRUE(waitFor([&] { return runs().size() == 4; })) << runs().join(' ').toStdString();
    EXPECT_EQ(runs()[3], QStringLiteral("reset success exited 0"));
    EXPECT_EQ(pid(launchd), 0);
    EXPECT_FALSE(job(launchd).value("restartPending").toBool());

    // Killed: the step, and a start again after the throttle interval.
    EXPECT_EQ(launchd.runLaunchctl({QStringLiteral("kickstart"), "system/" + kLabel}).exitStatus, 0);
    ASSERT_TRUE(waitFor([&] { return runs().size() == 5 && pid(launchd) > 0; })) << runs().join(' ').toStdString();
    ASSERT_EQ(::kill(pid(launchd), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return runs().size() == 6; })) << runs().join(' ').toStdString();
    EXPECT_EQ(runs()[5], QStringLiteral("reset signal killed KILL"));
    EXPECT_TRUE(job(launchd).value("restartPending").toBool());
}

TEST_F(SimulatedLaunchdTest, TheLegacyDefinitionIsRemovedUnlessTheAdministratorDeclines) {
    SimulatedLaunchd launchd(stateDir);
    QDir().mkpath(stateDir + QStringLiteral("/LaunchDaemons"));
    QFile legacy(launchd.legacyPath(kPlist));
    ASSERT_TRUE(legacy.open(QIODevice::WriteOnly));
    legacy.close();

    launchd.setLegacyRemovalDeclined(true);
    const QJsonObject declined = launchd.removeLegacy(kPlist);
    EXPECT_TRUE(declined.value("declined").toBool());
    EXPECT_TRUE(QFile::exists(launchd.legacyPath(kPlist)));

    launchd.setLegacyRemovalDeclined(false);
    EXPECT_TRUE(launchd.removeLegacy(kPlist).value("removed").toBool());
    EXPECT_FALSE(QFile::exists(launchd.legacyPath(kPlist)));
}

} // namespace
