#pragma once

#include "Brenmoralix/shell/AppScene.h"

#include "platform/clock/Scheduler.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

class LaunchAtLoginManager;

namespace platform {
class Preferences;
class ProcessRunner;
struct ProcessResult;
namespace privacy {
class PrivacyAccess;
}
namespace servicemanagement {
class ServiceManager;
struct ServiceError;
} // namespace servicemanagement
} // namespace platform

// The application bundle as the installer sees it.
struct InstalledBundle {
    QString path;
    // The bundle's short version ("CFBundleShortVersionString"); empty when it has none.
    QString version;

    // The bundle around the running program, with its version.
    static InstalledBundle current();
};

// Puts the privileged service in place and keeps it there: registers it with the service manager,
// waits for the user's approval, verifies that it runs (restarting the registered job, or registering
// it again, when it does not), registers it again when the application's version changed, and
// restarts it at launch when it is not running. The main window shows the installation window until
// the installation is completed.
//
// Lives on the main queue; the blocking work (registration, the tool runs and their waits) runs on a
// serial queue of its own and reports back on the main queue. Lines go to standard output as
// "[Brenmoralix InstallationManager <ISO 8601 time>] message".
class InstallationManager final : public InstallationStatus {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(bool isInstalling READ isInstalling NOTIFY changed)
    Q_PROPERTY(double installationProgress READ installationProgress NOTIFY changed)
    Q_PROPERTY(QString installationError READ installationErrorText NOTIFY changed)
    Q_PROPERTY(bool hasInstallationError READ hasInstallationError NOTIFY changed)
    Q_PROPERTY(bool requiresApproval READ requiresApproval NOTIFY changed)
    Q_PROPERTY(bool fdaGranted READ fdaGranted NOTIFY changed)
    Q_PROPERTY(bool isPollingFDA READ isPollingFDA NOTIFY changed)
    Q_PROPERTY(bool isRunActive READ isRunActive NOTIFY changed)

public:
    static constexpr QLatin1StringView kDaemonLabel{"app.brenmoralix.daemon"};
    static constexpr QLatin1StringView kDaemonPlistName{"app.brenmoralix.daemon.plist"};
    static constexpr QLatin1StringView kInstalledKey{"Brenmoralix_DaemonInstalled"};
    static constexpr QLatin1StringView kRegisteredVersionKey{"Brenmoralix_DaemonRegisteredVersion"};
    static constexpr QLatin1StringView kUpgradeAttemptVersionKey{"Brenmoralix_DaemonUpgradeAttemptVersion"};
    static constexpr QLatin1StringView kUpgradeAttemptCountKey{"Brenmoralix_DaemonUpgradeAttemptCount"};

    static constexpr int kApprovalRetries = 20;
    static constexpr platform::Duration kApprovalInterval = platform::seconds(2);
    static constexpr int kVerificationAttempts = 10;
    static constexpr platform::Duration kVerificationInterval = platform::seconds(1);
    static constexpr int kMaxUpgradeAttempts = 3;
    static constexpr platform::Duration kUpgradePause = platform::seconds(1);
    static constexpr int kFdaPollAttempts = 90;
    static constexpr platform::Duration kFdaPollInterval = platform::seconds(2);

    struct Collaborators {
        platform::Scheduler& scheduler;
        platform::servicemanagement::ServiceManager& services;
        platform::ProcessRunner& runner;
        platform::Preferences& preferences;
        platform::privacy::PrivacyAccess& privacy;
        LaunchAtLoginManager& launchAtLogin;
    };
    using LineSink = std::function<void(const QString&)>;
    using Completion = std::function<void(bool)>;

    // Reads the service's status and whether its job runs (asked of the service manager, or one
    // launchctl run where it cannot tell; on the calling thread). Lines go to standard output
    // unless `sink` is given (it may be called from any thread).
    InstallationManager(Collaborators collaborators, InstalledBundle bundle, LineSink sink = {},
                        QObject* parent = nullptr);
    ~InstallationManager() override;

    bool isInstallationCompleted() const override { return installed_; }
    // Also stored under "Brenmoralix_DaemonInstalled".
    void setInstallationCompleted(bool completed);
    bool isInstalling() const { return installing_; }
    double installationProgress() const { return progress_; }
    const std::optional<QString>& installationError() const { return error_; }
    QString installationErrorText() const { return error_.value_or(QString()); }
    bool hasInstallationError() const { return error_.has_value(); }
    bool requiresApproval() const { return requiresApproval_; }
    bool fdaGranted() const { return fdaGranted_; }
    bool isPollingFDA() const { return pollingFda_; }
    // An installation run or an approval wait is under way.
    bool isRunActive() const { return runActive_; }

    // Starts an installation run. While one (or an approval wait) runs, returns at once without
    // calling `completion`.
    void installDaemon(Completion completion = {});
    // After the approval wait gave up: clears its error and waits again.
    Q_INVOKABLE void checkApprovalAgain();
    // "Retry Installation": clears the error and starts a run.
    Q_INVOKABLE void retryInstallation();
    Q_INVOKABLE void install() { installDaemon(); }

    // Launch-time maintenance, in this order, once per launch.
    void upgradeDaemonIfNeeded();
    void ensureDaemonRunning();
    void registerAppAgentIfNeeded();

    Q_INVOKABLE void openFDASettings();
    Q_INVOKABLE void startFDAPolling();
    Q_INVOKABLE void stopFDAPolling();

    // How a registration error reads for the user; empty when the service is already registered.
    QString humanReadableError(const platform::servicemanagement::ServiceError& error) const;

signals:
    void changed();

private:
    struct Registration {
        bool success = false;
        std::optional<QString> error;
    };
    struct Verification {
        bool running = false;
        std::optional<QString> message;
    };

    Registration registerDaemon();
    bool detectAndRemoveStalePlist(std::optional<QString>& error);
    void pollUntilEnabled(int retries, Completion completion);
    // Work-queue steps; `done` runs on the work queue.
    void pollLaunchctl(int attempt, std::function<void(Verification)> done);
    void recoverRegisteredDaemon(std::function<void(Verification)> done);
    void finishRun(const Verification& verification, Completion completion);
    void finishRecovery(const Verification& verification, Completion completion);
    void completeRun(Completion completion);
    void failRun(const std::optional<QString>& message, double progress, Completion completion);
    void upgradeFinished(bool upgraded);
    void kickstartDaemon();
    void pollFDA(int attempt);
    platform::ProcessResult launchctl(const QStringList& arguments);
    // Whether the daemon's job has a running process.
    bool daemonJobRuns();
    // Runs `task` on the main queue while this manager exists.
    void onMain(std::function<void()> task);
    void setProgress(double progress);
    void log(const QString& message) const;

    platform::Scheduler& scheduler_;
    platform::servicemanagement::ServiceManager& services_;
    platform::ProcessRunner& runner_;
    platform::Preferences& preferences_;
    platform::privacy::PrivacyAccess& privacy_;
    LaunchAtLoginManager& launchAtLogin_;
    const InstalledBundle bundle_;
    LineSink sink_;
    std::shared_ptr<platform::SerialQueue> queue_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    bool installed_ = false;
    bool installing_ = false;
    double progress_ = 0.0;
    std::optional<QString> error_;
    bool requiresApproval_ = false;
    bool fdaGranted_ = false;
    bool pollingFda_ = false;
    bool runActive_ = false;
    bool upgradeInFlight_ = false;
};
