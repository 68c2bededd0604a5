#pragma once

#include "platform/process/FakeProcessRunner.h"
#include "platform/servicemanagement/ServiceManager.h"

#include <QStringList>

#include <deque>
#include <functional>

// A service manager whose answers a test scripts: the daemon's statuses in turn (the last one
// sticks), the results of its registrations in turn (success once the script is used up), and the
// login items' statuses. Every call is recorded as a line ("register daemon", "unregister agent").
class ScriptedServiceManager final : public platform::servicemanagement::ServiceManager {
public:
    using Status = platform::servicemanagement::ServiceStatus;
    using Error = platform::servicemanagement::ServiceError;

    std::deque<Status> daemonStatuses{Status::NotRegistered};
    std::deque<std::optional<Error>> daemonRegisterResults;
    // Registering the daemon makes it this status when set.
    std::optional<Status> statusAfterRegister;
    Status agentStatus = Status::NotRegistered;
    Status mainAppStatus = Status::NotRegistered;
    std::optional<Error> loginItemError;
    QString folder;
    platform::servicemanagement::InstallationWording words = platform::servicemanagement::InstallationWording::mac;
    // Where the login items live (none: nothing to watch), and how often the agent was read.
    QString loginFolder;
    int agentReads = 0;
    // What the manager answers about a running job; none: the launchctl tool is asked.
    std::optional<bool> jobRunning;
    QString legacyPath = QStringLiteral("/nonexistent/LaunchDaemons/app.brenmoralix.daemon.plist");
    platform::servicemanagement::LegacyRemoval removal{true, false, {}};
    QStringList calls;
    // Runs inside each registration of the daemon, before it answers.
    std::function<void()> onDaemonRegister;

    Status status(const platform::servicemanagement::ServiceId& service) override;
    std::optional<Error> registerService(const platform::servicemanagement::ServiceId& service) override;
    std::optional<Error> unregisterService(const platform::servicemanagement::ServiceId& service) override;
    QString launchctlPath() const override { return QStringLiteral("/bin/launchctl"); }
    std::optional<bool> jobRuns(const QString&) override { return jobRunning; }
    QString requiredBundleFolder() const override { return folder; }
    platform::servicemanagement::InstallationWording wording() const override { return words; }
    QString loginItemsFolder() const override { return loginFolder; }
    QString legacyDaemonPath(const QString&) const override { return legacyPath; }
    platform::servicemanagement::LegacyRemoval removeLegacyDaemon(const QString&) override;

    int count(const QString& call) const { return int(calls.count(call)); }
    static Error error(const QString& domain, int code, const QString& description = QStringLiteral("scripted"));
};

// The launchctl that the installation manager runs: each "list" takes the next scripted listing
// (the last one sticks); "kickstart" runs `onKickstart` and answers `kickstartResult`.
class ScriptedLaunchctl {
public:
    static platform::ProcessResult running(int pid = 4242);
    static platform::ProcessResult loadedWithoutPid();
    static platform::ProcessResult notLoaded();

    explicit ScriptedLaunchctl(platform::FakeProcessRunner& runner);

    std::deque<platform::ProcessResult> listings{notLoaded()};
    platform::ProcessResult kickstartResult = platform::FakeProcessRunner::exited(0);
    std::function<void()> onKickstart;

    int count(const QString& verb) const;

private:
    platform::FakeProcessRunner& runner_;
};
