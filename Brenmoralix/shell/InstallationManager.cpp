/*
 * Installs the background service, confirms that it has a process, and upgrades or restarts it
 * later; it also polls for the Full Disk Access grant. An installation run goes from registration
 * through approval polling to launchctl verification, with one recovery pass when the job does not
 * come up, and ends in completeRun or failRun. Slow steps run on the serial `queue_` and change no
 * state members themselves: they hand their results to the main queue through onMain. An upgrade
 * has to be started before ensureDaemonRunning is called, because the latter stands back only
 * while `upgradeInFlight_` is set.
 */
#include "Brenmoralix/shell/InstallationManager.h"

#include "Brenmoralix/shell/LaunchAtLoginManager.h"

#include "platform/identity/CodeSignature.h"
#include "platform/ipc/Connection.h"
#include "platform/prefs/Preferences.h"
#include "platform/privacy/PrivacyAccess.h"
#include "platform/process/ProcessRunner.h"
#include "platform/servicemanagement/PropertyList.h"
#include "platform/servicemanagement/ServiceManager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdio>
#include <mutex>

namespace sm = platform::servicemanagement;

namespace {

// The texts that tell the user where to look, in the words of the machine the service is installed
// on: a Mac's, or a Linux system install's, where the journal and systemctl tell what the service did.
struct Wording {
    QString notRunning;
    QString approvalTimeout;
    QString notInRequiredFolder; // %1: the folder
    QString failedToStart;       // %1: the status
    // Not shown alone: pollUntilEnabled puts it in place of the %1 in failedToStart.
    QString missingDefinition;
    QString notPermitted;
};

// Each table is filled by position, so its texts must keep the order of the fields in Wording. Any
// value other than linuxSystem gets the Mac texts. The tables are function statics: the returned
// reference stays valid, and the language sets them up once even when the main queue and `queue_`
// ask at the same time.
const Wording& wordingFor(sm::InstallationWording wording) {
    static const Wording mac{
        QStringLiteral("Daemon registered but not running. Check Console.app (filter: app.brenmoralix.daemon) then "
                       "retry the installation."),
        QStringLiteral(
            "Approval timeout. Open System Settings → General → Login Items & Extensions and enable Brenmoralix."),
        QStringLiteral("Brenmoralix must be in your Applications folder before installing. Drag it from the DMG into "
                       "Applications, then relaunch."),
        QStringLiteral("Daemon failed to start (status: %1). Check Console.app (filter: app.brenmoralix.daemon) then "
                       "try reinstalling."),
        QStringLiteral("notFound — 'app.brenmoralix.daemon.plist' missing from app bundle "
                       "Contents/Library/LaunchDaemons/"),
        QStringLiteral("Installation blocked by macOS (Operation not permitted). Make sure Brenmoralix is in your "
                       "Applications folder, then try again. If this persists, restart your Mac."),
    };
    static const Wording linuxSystem{
        QStringLiteral("Daemon registered but not running. See what it reported with \"journalctl -u "
                       "app.brenmoralix.daemon\" and \"systemctl status app.brenmoralix.daemon\", then retry the "
                       "installation."),
        QStringLiteral("Approval timeout. Approve the administrator's prompt that enables the Brenmoralix service, "
                       "then retry the installation."),
        QStringLiteral("Brenmoralix must be installed in %1 before it installs its service. Install it with "
                       "\"sudo bash scripts/install-system\", then start it again."),
        QStringLiteral("Daemon failed to start (status: %1). See what it reported with \"journalctl -u "
                       "app.brenmoralix.daemon\" and \"systemctl status app.brenmoralix.daemon\", then try "
                       "reinstalling."),
        QStringLiteral("notFound — the unit app.brenmoralix.daemon.service is not installed"),
        QStringLiteral("Installation blocked (Operation not permitted). Make sure the administrator's prompt was "
                       "approved, then try again; \"journalctl -u app.brenmoralix.daemon\" tells more."),
    };
    return wording == sm::InstallationWording::linuxSystem ? linuxSystem : mac;
}

// Joins both output streams, whatever the exit status was, so a caller that cares about success
// must check the result itself.
QString launchctlText(const platform::ProcessResult& result) {
    return QString::fromUtf8(result.standardOutput + result.standardError);
}

// `launchctl list <label>` prints a line such as `"PID" = 412;` only while the job has a process.
// A job that is loaded but idle also exits with 0, so the exit status alone would not tell the two
// apart.
bool listingHasPid(const platform::ProcessResult& result) {
    return result.succeeded() && result.standardOutputText().value_or(QString()).contains(QLatin1String("PID"));
}

// A process may end without an exit status; the result's summary then stands in for the number in
// log lines.
QString exitText(const platform::ProcessResult& result) {
    return result.exitStatus ? QString::number(*result.exitStatus) : result.summary();
}

} // namespace

// Outside a bundle both fields stay empty. With a path, the version still stays empty when
// Info.plist cannot be read or holds the version as something other than a string.
InstalledBundle InstalledBundle::current() {
    InstalledBundle bundle;
    bundle.path = platform::identity::enclosingBundle(QCoreApplication::applicationFilePath()).value_or(QString());
    if (!bundle.path.isEmpty()) {
        const auto info = sm::readPropertyList(bundle.path + QStringLiteral("/Contents/Info.plist"));
        const QVariant version = info ? info->value(QStringLiteral("CFBundleShortVersionString")) : QVariant();
        if (version.typeId() == QMetaType::QString)
            bundle.version = version.toString();
    }
    return bundle;
}

// Reads the starting state at once and without signals, so a new manager already answers
// correctly. Whether the service is installed comes from the registration and the running job, not
// from the stored preference.
InstallationManager::InstallationManager(Collaborators collaborators, InstalledBundle bundle, LineSink sink,
                                         QObject* parent)
    : InstallationStatus(parent), scheduler_(collaborators.scheduler), services_(collaborators.services),
      runner_(collaborators.runner), preferences_(collaborators.preferences), privacy_(collaborators.privacy),
      launchAtLogin_(collaborators.launchAtLogin), bundle_(std::move(bundle)), sink_(std::move(sink)),
      queue_(scheduler_.makeSerialQueue(QStringLiteral("app.brenmoralix.installation"))) {
    const sm::ServiceStatus status = services_.daemon(QString(kDaemonPlistName)).status();
    // A job that runs counts as installed whatever the registration says (an older installation).
    // Asked only when the registration does not say so already.
    installed_ = status == sm::ServiceStatus::Enabled || daemonJobRuns();
    fdaGranted_ = privacy_.fullDiskAccessGranted();
}

InstallationManager::~InstallationManager() {
    // The queue goes first: a step it is running (an upgrade's registration, a launchctl call) ends
    // while every member it reaches still exists, and what is still queued never runs. Left to the
    // members' own order, the step would find the lifetime token already freed.
    queue_.reset();
}

// Stores the preference even when the state is unchanged, because `installed_` was worked out from
// the service itself and the stored value may differ. The signals go out only on a real change.
void InstallationManager::setInstallationCompleted(bool completed) {
    preferences_.setBool(QString(kInstalledKey), completed);
    if (installed_ == completed)
        return;
    installed_ = completed;
    emit installationCompletedChanged();
    emit changed();
}

// --- installation run ---

void InstallationManager::installDaemon(Completion completion) {
    // An empty std::function throws when called, so a missing completion is replaced here and the
    // later steps can call it unconditionally.
    if (!completion)
        completion = [](bool) {};
    // One run at a time: the steps share the progress, error and flag members. The second caller's
    // completion is dropped without being called; only the run in progress reports its end.
    if (runActive_) {
        log(QStringLiteral("Installation already in progress — ignoring the second start"));
        return;
    }
    if (installed_) {
        log(QStringLiteral("Daemon already installed, skipping registration"));
        completion(true);
        return;
    }
    // The registration already exists and only the user's consent is missing, so the run joins at
    // the approval stage. Polling starts directly on the calling thread, and its first status
    // check happens before this method returns.
    if (services_.daemon(QString(kDaemonPlistName)).status() == sm::ServiceStatus::RequiresApproval) {
        log(QStringLiteral(
            "Daemon already registered and awaiting approval — skipping register(), going to approval UI"));
        requiresApproval_ = true;
        progress_ = 0.5;
        runActive_ = true;
        emit changed();
        pollUntilEnabled(kApprovalRetries, std::move(completion));
        return;
    }
    // Progress marks the stage reached: 0.1 started, 0.3 registered, 0.5 waiting for approval, 0.7
    // enabled, 0.9 process seen, 1.0 complete. Fields are set together before a single `changed`,
    // so listeners do not see a half-updated state.
    installing_ = true;
    progress_ = 0.1;
    error_.reset();
    runActive_ = true;
    emit changed();
    // Registration can take a while and may run launchctl or a privileged removal, so it leaves
    // the main queue. The plain `this` relies on the destructor ending `queue_` before the other
    // members go.
    queue_->async([this, completion] {
        const Registration registration = registerDaemon();
        onMain([this, registration, completion] {
            if (registration.success) {
                setProgress(0.3);
                pollUntilEnabled(kApprovalRetries, completion);
                return;
            }
            failRun(registration.error, 0.0, completion);
        });
    });
}

// The old error is cleared and announced first, so it disappears even when installDaemon returns
// early.
void InstallationManager::retryInstallation() {
    error_.reset();
    emit changed();
    installDaemon();
}

// Meant for the time after an approval timeout: that path ends the run but leaves
// `requiresApproval_` set, which is what lets this method start a fresh round of polling. Nothing
// is registered again, and no caller is told of the outcome except through the signals.
void InstallationManager::checkApprovalAgain() {
    if (runActive_ || !requiresApproval_)
        return;
    error_.reset();
    runActive_ = true;
    emit changed();
    pollUntilEnabled(kApprovalRetries, [](bool) {});
}

// Runs on `queue_` and only returns its result; the caller applies it on the main queue. The order
// matters: the folder check comes before anything is changed on the machine, and an old definition
// is cleared before the new one is registered. Success means registered, not yet approved or
// running, which pollUntilEnabled and pollLaunchctl find out afterwards.
InstallationManager::Registration InstallationManager::registerDaemon() {
    const QString folder = services_.requiredBundleFolder();
    // An empty required folder means that any location will do. Where one is required, an
    // application outside a bundle fails here too, since its empty path cannot start with the
    // folder.
    if (!folder.isEmpty() && !bundle_.path.startsWith(folder)) {
        log(QStringLiteral("App not in %1 (path: %2) — aborting SMAppService registration").arg(folder, bundle_.path));
        return {false, wordingFor(services_.wording()).notInRequiredFolder.arg(folder)};
    }
    std::optional<QString> staleError;
    if (!detectAndRemoveStalePlist(staleError))
        return {false, staleError.value_or(QStringLiteral("Unable to remove previous daemon installation."))};

    const sm::AppService daemon = services_.daemon(QString(kDaemonPlistName));
    log(QStringLiteral("Attempting SMAppService.register() for %1").arg(kDaemonPlistName));
    log(QStringLiteral("Current daemon status before registration: %1").arg(sm::statusName(daemon.status())));
    const std::optional<sm::ServiceError> error = daemon.registerService();
    if (!error) {
        log(QStringLiteral("SMAppService.register() succeeded"));
        return {true, {}};
    }
    // These two errors do not say whether a registration exists, so the live status decides.
    // Enabled or RequiresApproval means the job is already there and the run goes on; any other
    // status is handled as a leftover to clear.
    if (error->is(sm::errorDomain::posix, sm::errorCode::operationNotPermitted) ||
        error->is(sm::errorDomain::serviceManagement, 1)) {
        const sm::ServiceStatus live = daemon.status();
        log(QStringLiteral("SMAppService.register() got error %1/%2 — live status: %3")
                .arg(error->domain)
                .arg(error->code)
                .arg(sm::statusName(live)));
        if (live == sm::ServiceStatus::Enabled || live == sm::ServiceStatus::RequiresApproval) {
            log(QStringLiteral("Daemon already registered and active (status: %1) — treating as success")
                    .arg(sm::statusName(live)));
            return {true, {}};
        }
        log(QStringLiteral("Stale registration detected — attempting unregister + re-register"));
        // The result is ignored on purpose of the sequence: whether or not there was something to
        // remove, the registration that follows gives the answer that counts.
        daemon.unregisterService();
        const std::optional<sm::ServiceError> retry = daemon.registerService();
        if (!retry) {
            log(QStringLiteral("SMAppService.register() succeeded after clearing stale registration"));
            return {true, {}};
        }
        const QString text = humanReadableError(*retry);
        // An "already registered" answer is a registration like any other: the run goes on.
        if (text.isEmpty()) {
            log(QStringLiteral("Daemon already registered after clearing stale registration, treating as success"));
            return {true, {}};
        }
        log(QStringLiteral("SMAppService.register() failed after retry: %1").arg(text));
        return {false, text};
    }
    // Not-permitted errors have been dealt with above, so an empty text at this point stands for a
    // job that was already registered.
    const QString text = humanReadableError(*error);
    if (text.isEmpty()) {
        log(QStringLiteral("Daemon already registered (kSMErrorAlreadyRegistered), treating as success"));
        return {true, {}};
    }
    log(QStringLiteral("SMAppService.register() failed: %1").arg(text));
    return {false, text};
}

// Turns a service error into text for the user. An empty string is a signal, not a missing text:
// callers take it as "already registered" and carry on as after a success. A new case must
// therefore return some text if it is to stop the run.
QString InstallationManager::humanReadableError(const sm::ServiceError& error) const {
    const QString& serviceManagement = sm::errorDomain::serviceManagement;
    if (error.is(serviceManagement, sm::errorCode::invalidSignature))
        return QStringLiteral("Invalid code signature. Please re-download Brenmoralix from %1.")
            .arg(QStringLiteral(BRX_MAKER_URL));
    if (error.is(serviceManagement, sm::errorCode::alreadyRegistered))
        return {};
    if (error.is(serviceManagement, sm::errorCode::authorizationFailure))
        return QStringLiteral("Authorization denied. Admin privileges are required to install the Brenmoralix daemon.");
    if (error.is(sm::errorDomain::posix, sm::errorCode::operationNotPermitted))
        return wordingFor(services_.wording()).notPermitted;
    if (error.is(serviceManagement, 1))
        return {};
    return QStringLiteral("Installation failed [%1 %2]: %3").arg(error.domain).arg(error.code).arg(error.description);
}

// Returns true when nothing stands in the way of registering: no old file, an old job that still
// has a process, an old file whose program exists, or a file that was just removed. Only a false
// return fills `error`, with text meant for the user.
bool InstallationManager::detectAndRemoveStalePlist(std::optional<QString>& error) {
    const QString plistName = QString(kDaemonPlistName);
    const QString path = services_.legacyDaemonPath(plistName);
    if (!QFileInfo::exists(path))
        return true;
    // A job with a process is left alone whatever its file says; removing the definition under it
    // would take away a working service.
    if (listingHasPid(launchctl({QStringLiteral("list"), QString(kDaemonLabel)})))
        return true;
    const std::optional<QVariantMap> plist = sm::readPropertyList(path);
    const QVariant program = plist ? plist->value(QStringLiteral("Program")) : QVariant();
    // A file that cannot be read, or whose Program is missing or not a string, skips this block
    // and goes on to removal, just like one whose program no longer exists.
    if (program.typeId() == QMetaType::QString) {
        if (QFileInfo::exists(program.toString()))
            return true;
        log(QStringLiteral("Detected stale daemon plist — Program '%1' does not exist").arg(program.toString()));
    }
    log(QStringLiteral("Attempting privileged removal of stale plist at %1").arg(path));
    const sm::LegacyRemoval removal = services_.removeLegacyDaemon(plistName);
    if (removal.removed) {
        log(QStringLiteral("Stale daemon plist removed successfully"));
        return true;
    }
    if (removal.declined) {
        // One arg() call fills both %1 marks, because QString::arg replaces every occurrence of
        // the lowest-numbered marker.
        error = QStringLiteral("Admin authorization was declined. The old daemon file at %1 must be removed before "
                               "Brenmoralix can install. Run: sudo rm %1")
                    .arg(path);
        log(QStringLiteral("Stale plist removal: admin authorization declined"));
    } else {
        error = QStringLiteral("Could not remove a previous daemon installation. Please run: sudo rm %1 and try again.")
                    .arg(path);
        log(QStringLiteral("Stale plist removal failed: %1").arg(removal.detail));
    }
    return false;
}

// Checks the registration once and either moves on, waits or fails. `retries` counts the waits
// still allowed, so the status is read up to retries + 1 times: starting from 2, it is read at 2,
// 1 and 0, and the check at 0 reports the timeout if approval is still missing.
void InstallationManager::pollUntilEnabled(int retries, Completion completion) {
    const sm::ServiceStatus status = services_.daemon(QString(kDaemonPlistName)).status();
    log(QStringLiteral("Polling SMAppService status: %1 (retries remaining: %2)")
            .arg(sm::statusName(status))
            .arg(retries));
    if (status == sm::ServiceStatus::Enabled) {
        requiresApproval_ = false;
        installing_ = true;
        progress_ = 0.7;
        emit changed();
        log(QStringLiteral("SMAppService reports .enabled, verifying daemon via launchctl..."));
        log(QStringLiteral("Starting daemon verification polling (max %1 attempts, 1s interval)")
                .arg(kVerificationAttempts));
        // Verification starts launchctl, whose child process would hold up the main queue, so it
        // runs on `queue_` and only its verdict returns to the main queue.
        queue_->async([this, completion] {
            pollLaunchctl(1, [this, completion](Verification verification) {
                onMain([this, verification, completion] { finishRun(verification, completion); });
            });
        });
        return;
    }
    if (status == sm::ServiceStatus::RequiresApproval) {
        requiresApproval_ = true;
        installing_ = false;
        progress_ = 0.5;
        emit changed();
        // `requiresApproval_` stays set after the timeout, so that checkApprovalAgain can resume
        // from here.
        if (retries < 1) {
            log(wordingFor(services_.wording()).approvalTimeout);
            error_ = wordingFor(services_.wording()).approvalTimeout;
            runActive_ = false;
            emit changed();
            completion(false);
            return;
        }
        // This timer belongs to the scheduler, not to `queue_`, so the destructor's reset does not
        // cancel it. The weak token keeps the callback from touching a manager that is gone.
        const std::weak_ptr<int> guard = alive_;
        scheduler_.postAfter(kApprovalInterval, [this, guard, retries, completion] {
            if (guard.lock())
                pollUntilEnabled(retries - 1, completion);
        });
        return;
    }
    // Any other status ends the run at once, since waiting would not bring an approval.
    // NotRegistered reads "failed to start (status: notRegistered)"; the remaining statuses put
    // the missing-definition text in that place.
    const Wording& words = wordingFor(services_.wording());
    const QString statusText =
        status == sm::ServiceStatus::NotRegistered ? QStringLiteral("notRegistered") : words.missingDefinition;
    const QString message = words.failedToStart.arg(statusText);
    log(message);
    failRun(message, 0.0, std::move(completion));
}

// Runs on `queue_` and calls `done` there exactly once, on the first listing with a process or
// after the last attempt; the caller brings the verdict to the main queue. Attempts count from 1:
// with a maximum of 3, attempts 1 and 2 schedule another and attempt 3 reports the failure.
void InstallationManager::pollLaunchctl(int attempt, std::function<void(Verification)> done) {
    log(QStringLiteral("Verification attempt %1/%2").arg(attempt).arg(kVerificationAttempts));
    const platform::ProcessResult result = launchctl({QStringLiteral("list"), QString(kDaemonLabel)});
    // Each retry is a new delayed step rather than a sleep, so the queue is free between attempts
    // and destroying the manager drops a retry that is still waiting.
    auto retry = [this, attempt, done] {
        queue_->asyncAfter(kVerificationInterval, [this, attempt, done] { pollLaunchctl(attempt + 1, done); });
    };
    // launchctl itself could not be started, which says nothing about the service. It uses up an
    // attempt like a missing process does, but the final message carries the start error.
    if (!result.started()) {
        log(QStringLiteral("Failed to execute launchctl: %1").arg(result.startError));
        if (attempt < kVerificationAttempts)
            retry();
        else
            done({false, QStringLiteral("Unable to verify daemon status: %1").arg(result.startError)});
        return;
    }
    // Loaded is not enough: only a job with a process runs the service.
    if (!listingHasPid(result)) {
        if (attempt < kVerificationAttempts) {
            log(result.succeeded() ? QStringLiteral("Daemon loaded but not yet running (no PID), retrying in 1s...")
                                   : QStringLiteral("Daemon not yet running (launchctl exit %1), retrying in 1s...")
                                         .arg(exitText(result)));
            retry();
            return;
        }
        const QString message = QStringLiteral("Daemon failed to start after %1 verification attempts. Check system "
                                               "logs for details.")
                                    .arg(kVerificationAttempts);
        log(message);
        done({false, message});
        return;
    }
    log(QStringLiteral("Daemon verified running via launchctl (exit 0). Output: %1")
            .arg(result.standardOutputText().value_or(QString()).left(200)));
    // Posted before `done`, so the 0.9 is queued ahead of the step that finishes the run.
    onMain([this] { setProgress(0.9); });
    done({true, {}});
}

void InstallationManager::finishRun(const Verification& verification, Completion completion) {
    if (verification.running) {
        log(QStringLiteral("Daemon fully verified and running"));
        completeRun(std::move(completion));
        return;
    }
    // The registered job is restarted, or registered again; the legacy definition is never loaded.
    log(QStringLiteral("Daemon registered but not responding: %1 — restarting the registered job")
            .arg(verification.message.value_or(QStringLiteral("unknown"))));
    // Goes back to 0.7, the stage before verification, because the recovery verifies the job again
    // from its first attempt. `runActive_` stays set, so no second run can start meanwhile.
    setProgress(0.7);
    queue_->async([this, completion] {
        recoverRegisteredDaemon([this, completion](Verification recovered) {
            onMain([this, recovered, completion] { finishRecovery(recovered, completion); });
        });
    });
}

// Tries the mild remedy first: restart the job and verify it, and only if that fails unregister,
// register and verify once more. The second verification passes its verdict straight to `done`, so
// the recovery cannot loop.
void InstallationManager::recoverRegisteredDaemon(std::function<void(Verification)> done) {
    kickstartDaemon();
    pollLaunchctl(1, [this, done](Verification afterRestart) {
        if (afterRestart.running) {
            done(afterRestart);
            return;
        }
        log(QStringLiteral("Restarting did not bring the daemon up — registering it again"));
        const sm::AppService daemon = services_.daemon(QString(kDaemonPlistName));
        daemon.unregisterService();
        // An error with an empty text means the job is already registered, so only an error with a
        // text ends the recovery; otherwise verification goes on.
        if (const std::optional<sm::ServiceError> error = daemon.registerService();
            error && !humanReadableError(*error).isEmpty()) {
            log(QStringLiteral("Registering again failed: %1").arg(humanReadableError(*error)));
            done({false, humanReadableError(*error)});
            return;
        }
        pollLaunchctl(1, done);
    });
}

void InstallationManager::finishRecovery(const Verification& verification, Completion completion) {
    if (verification.running) {
        log(QStringLiteral("Daemon restarted — installation complete"));
        completeRun(std::move(completion));
        return;
    }
    // Never reported as installed: the window offers the retry, and nothing is stored.
    log(QStringLiteral("Daemon registered but not running — the installation can be retried"));
    // The user gets the general "not running" text with its hints on where to look; the detailed
    // reason in `verification` went to the log when it arose.
    failRun(wordingFor(services_.wording()).notRunning, 0.0, std::move(completion));
}

// The state is final before the first signal goes out, and the completion comes last, so a caller
// that reads the manager from it finds the run closed. The stored version is what
// upgradeDaemonIfNeeded compares at a later start; without it, a fresh installation would look
// outdated.
void InstallationManager::completeRun(Completion completion) {
    progress_ = 1.0;
    installing_ = false;
    runActive_ = false;
    preferences_.setString(QString(kRegisteredVersionKey), bundle_.version);
    setInstallationCompleted(true);
    emit changed();
    completion(true);
}

// Closes the run before calling the completion, so the completion may itself start a new
// installation without being turned away as a second start.
void InstallationManager::failRun(const std::optional<QString>& message, double progress, Completion completion) {
    error_ = message;
    installing_ = false;
    progress_ = progress;
    runActive_ = false;
    emit changed();
    completion(false);
}

// --- launch-time maintenance ---

void InstallationManager::upgradeDaemonIfNeeded() {
    // A version that was never stored reads as empty and so differs from any bundle that has one:
    // a service found installed without a record is taken through the upgrade too.
    const QString registered = preferences_.stringValue(QString(kRegisteredVersionKey)).value_or(QString());
    if (!installed_ || registered == bundle_.version)
        return;
    std::int64_t count = preferences_.integerValue(QString(kUpgradeAttemptCountKey)).value_or(0);
    // Attempts are counted per application version. An absent version compares unequal and starts
    // from 0, as a new version does. If the maximum were 3, stored counts 0, 1 and 2 would each
    // allow a try, and 3 would skip until the version changes.
    if (preferences_.stringValue(QString(kUpgradeAttemptVersionKey)) == bundle_.version) {
        if (count >= kMaxUpgradeAttempts) {
            log(QStringLiteral("Daemon upgrade to %1 already failed %2 times — skipping until next app update")
                    .arg(bundle_.version)
                    .arg(count));
            return;
        }
    } else {
        preferences_.setString(QString(kUpgradeAttemptVersionKey), bundle_.version);
        count = 0;
    }
    // Counted before the attempt rather than after a failure, so an attempt cut short when the
    // application quits uses up a try as well.
    preferences_.setInteger(QString(kUpgradeAttemptCountKey), count + 1);
    log(QStringLiteral("Daemon version mismatch (%1 → %2) — cycling daemon (attempt %3/%4)")
            .arg(registered, bundle_.version)
            .arg(count + 1)
            .arg(kMaxUpgradeAttempts));
    // Set before the work is queued, so an ensureDaemonRunning call that follows at once already
    // sees it and does not restart the job in the middle of the upgrade.
    upgradeInFlight_ = true;
    // The earlier version's registration stays until the new one is known to work: the new bundle
    // registers over it (a refusal leaves the old job as it was, still keeping the limit), and only
    // then is the job restarted to run the new program.
    queue_->async([this] {
        const sm::AppService daemon = services_.daemon(QString(kDaemonPlistName));
        if (const std::optional<sm::ServiceError> error = daemon.registerService()) {
            log(QStringLiteral("Daemon upgrade failed: %1 — the earlier version's service stays registered")
                    .arg(error->description));
            onMain([this] { upgradeFinished(false); });
            return;
        }
        // The restart is queued from the main queue, where the manager is known to be whole: a step
        // may end while the manager is being destroyed, its queue already let go.
        onMain([this] {
            queue_->asyncAfter(kUpgradePause, [this] {
                // `-k` ends the running instance first. Without it the earlier program would keep
                // running, although the registration already points to the new bundle.
                const platform::ProcessResult restart = launchctl(
                    {QStringLiteral("kickstart"), QStringLiteral("-k"), QStringLiteral("system/") + kDaemonLabel});
                if (restart.succeeded()) {
                    onMain([this] { upgradeFinished(true); });
                    return;
                }
                log(QStringLiteral("Daemon upgrade: the service did not restart (%1) — will retry next launch")
                        .arg(restart.started() ? QStringLiteral("exit %1").arg(exitText(restart))
                                               : restart.startError));
                onMain([this] { upgradeFinished(false); });
            });
        });
    });
}

// Clears the in-flight flag on both outcomes, or ensureDaemonRunning would stay out of the way for
// the rest of the session. The registered version is stored only on success; after a failure the
// mismatch remains and, while tries are left, leads to the next attempt.
void InstallationManager::upgradeFinished(bool upgraded) {
    upgradeInFlight_ = false;
    if (!upgraded) {
        log(QStringLiteral("Daemon still registered after the failed upgrade — will retry next launch"));
        return;
    }
    preferences_.setString(QString(kRegisteredVersionKey), bundle_.version);
    preferences_.remove(QString(kUpgradeAttemptCountKey));
    log(QStringLiteral("Daemon upgraded to %1").arg(bundle_.version));
    registerAppAgentIfNeeded();
}

void InstallationManager::ensureDaemonRunning() {
    if (!installed_)
        return;
    if (upgradeInFlight_) {
        log(QStringLiteral("ensureDaemonRunning: an upgrade is cycling the daemon, leaving it to that"));
        return;
    }
    // The restart may wait on the administrator's consent: never on the main queue.
    auto kickstart = [this] { queue_->async([this] { kickstartDaemon(); }); };
    // The service manager answers where it can: this runs before the panel's first frame, which a
    // launchctl child process would hold up by as long as a program takes to start.
    if (const std::optional<bool> runs = services_.jobRuns(QString(kDaemonLabel))) {
        if (*runs) {
            log(QStringLiteral("ensureDaemonRunning: daemon running"));
            return;
        }
        log(QStringLiteral("ensureDaemonRunning: daemon not running, kickstarting"));
        kickstart();
        return;
    }
    // Fallback for a service manager that gives no answer; this listing does run on the calling
    // thread.
    const platform::ProcessResult result = launchctl({QStringLiteral("list"), QString(kDaemonLabel)});
    // A restart would need the same launchctl that just failed to start, so none is tried.
    if (!result.started()) {
        log(QStringLiteral("ensureDaemonRunning: launchctl list failed: %1").arg(result.startError));
        return;
    }
    if (!result.succeeded()) {
        log(QStringLiteral("ensureDaemonRunning: daemon not loaded (exit %1), kickstarting").arg(exitText(result)));
        kickstart();
        return;
    }
    // Matches the listing's own form and captures the number for the log: `"PID" = 412;` gives
    // 412. A successful listing without a match is a job that is loaded but has no process.
    static const QRegularExpression pid(QStringLiteral("\"PID\"\\s*=\\s*(\\d+)"));
    const QRegularExpressionMatch match = pid.match(result.standardOutputText().value_or(QString()));
    if (match.hasMatch()) {
        log(QStringLiteral("ensureDaemonRunning: daemon running, PID %1").arg(match.captured(1)));
        return;
    }
    log(QStringLiteral("ensureDaemonRunning: daemon loaded but not running (no PID), kickstarting"));
    kickstart();
}

// Blocks until launchctl ends, so callers run it on `queue_`. It only logs the outcome; whoever
// needs to know whether the job came up must poll afterwards, as recoverRegisteredDaemon does.
void InstallationManager::kickstartDaemon() {
    const platform::ProcessResult result =
        launchctl({QStringLiteral("kickstart"), QStringLiteral("-k"), QStringLiteral("system/") + kDaemonLabel});
    if (!result.started())
        log(QStringLiteral("kickstartDaemon: error: %1").arg(result.startError));
    else if (!result.succeeded())
        log(QStringLiteral("kickstartDaemon: failed (exit %1) — may need reinstall").arg(exitText(result)));
    else
        log(QStringLiteral("kickstartDaemon: succeeded"));
}

void InstallationManager::registerAppAgentIfNeeded() {
    // An upgrade is no fresh installation: the user's "off", with the toggle or in the desktop's own
    // settings (an entry switched off or deleted), stands.
    if (!launchAtLogin_.mayRegisterUnasked())
        return;
    // Comes after the consent check, so a user's "off" is never overridden here. A failure is only
    // logged, because the service works without the application starting at login.
    const sm::AppService agent = services_.agent(QString(LaunchAtLoginManager::kAgentPlistName));
    if (agent.status() == sm::ServiceStatus::Enabled)
        return;
    if (const std::optional<sm::ServiceError> error = agent.registerService())
        log(QStringLiteral("App LaunchAgent registration failed: %1").arg(error->description));
    else
        log(QStringLiteral("App LaunchAgent registered"));
}

// --- Full Disk Access ---

void InstallationManager::openFDASettings() {
    privacy_.openFullDiskAccessSettings();
}

void InstallationManager::startFDAPolling() {
    if (pollingFda_)
        return;
    pollingFda_ = true;
    emit changed();
    // The first check comes one interval later, not now, which gives the user time to reach the
    // switch in the settings.
    pollFDA(1);
}

// Only clears the flag; the timer already set still fires, finds the flag cleared and ends without
// another check.
void InstallationManager::stopFDAPolling() {
    if (!pollingFda_)
        return;
    pollingFda_ = false;
    emit changed();
}

void InstallationManager::pollFDA(int attempt) {
    const std::weak_ptr<int> guard = alive_;
    scheduler_.postAfter(kFdaPollInterval, [this, guard, attempt] {
        // The token is tested first because `pollingFda_` is itself a member: reading it through
        // `this` would be invalid once the manager is gone.
        if (!guard.lock() || !pollingFda_)
            return;
        if (privacy_.fullDiskAccessGranted()) {
            fdaGranted_ = true;
            pollingFda_ = false;
            emit changed();
            log(QStringLiteral("Full Disk Access granted"));
            return;
        }
        // Attempts count from 1, so access is checked kFdaPollAttempts times before the polling
        // gives up. The timeout clears the flag, which allows startFDAPolling to begin again.
        if (attempt < kFdaPollAttempts) {
            pollFDA(attempt + 1);
            return;
        }
        pollingFda_ = false;
        emit changed();
        log(QStringLiteral("FDA polling timed out"));
    });
}

// --- helpers ---

bool InstallationManager::daemonJobRuns() {
    // The service manager answers where it can: a launchctl child process holds up the panel's
    // first frame by as long as a program takes to start.
    const std::optional<bool> runs = services_.jobRuns(QString(kDaemonLabel));
    // Only a "yes" settles it here. A "no" still has to pass the connection check below before it
    // is believed, and launchctl is asked only when the service manager gave no answer at all.
    if (runs && *runs)
        return true;
    // A service this manager cannot see (a laptop's, which the system's own service manager runs
    // while the application's is the simulated Mac's) is running all the same when it takes
    // connections.
    if (platform::ipc::Connection::serviceListens(QString(kDaemonLabel)))
        return true;
    if (runs)
        return false;
    return launchctlText(launchctl({QStringLiteral("list"), QString(kDaemonLabel)})).contains(QLatin1String("PID"));
}

// Returns only once there is a result, so the calling thread waits. The path comes from the
// service manager in use, which lets the same arguments serve whichever launchctl it provides.
platform::ProcessResult InstallationManager::launchctl(const QStringList& arguments) {
    platform::ProcessRequest request;
    request.executable = services_.launchctlPath();
    request.arguments = arguments;
    return runner_.run(request);
}

// Brings a step from `queue_` back to the main queue. The token is tested when the task runs, not
// when it is posted, so a task still waiting when the manager is destroyed does nothing.
void InstallationManager::onMain(std::function<void()> task) {
    const std::weak_ptr<int> guard = alive_;
    scheduler_.post([guard, task = std::move(task)] {
        if (guard.lock())
            task();
    });
}

// For changes of progress alone; repeating the same value emits nothing. Steps that change several
// fields write `progress_` directly and emit once.
void InstallationManager::setProgress(double progress) {
    if (progress_ == progress)
        return;
    progress_ = progress;
    emit changed();
}

// Called from the main queue and from `queue_`. The time comes from the scheduler's clock and is
// written in UTC.
void InstallationManager::log(const QString& message) const {
    const QString time =
        QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.wallNow().time_since_epoch()).count(),
            Qt::UTC)
            .toString(Qt::ISODate);
    const QString line = QStringLiteral("[Brenmoralix InstallationManager %1] %2").arg(time, message);
    static std::mutex mutex;
    // Keeps lines from the two threads whole and is shared by all managers. The sink runs with the
    // lock held, so it must not log through a manager again: std::mutex is not recursive and the
    // call would deadlock.
    const std::lock_guard<std::mutex> lock(mutex);
    if (sink_) {
        sink_(line);
        return;
    }
    std::fprintf(stdout, "%s\n", qPrintable(line));
    // Output to a pipe or file is buffered, so without the flush the last lines could be missing
    // after an abrupt end.
    std::fflush(stdout);
}
