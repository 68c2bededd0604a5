#pragma once

#include "platform/simmac/StandinTools.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <csignal>
#include <optional>

#include <sys/types.h>

class QProcess;
class QTimer;

namespace platform::simmac {

// The simulated Mac's service manager: the system jobs that applications register from their
// bundles, started as the user that runs the machine (root when the machine runs as root) and kept
// running, and the user's approval of each. The registered jobs survive a restart of the machine
// (kept in `stateDir`); a registered, approved job starts again with the machine.
//
// The approval is what a test or the control tool sets: given at once (only to the machine's own
// user; any other user's registration waits for the owner's approval), asked for, or refused.
// Registration failures, a job that does not start, and a declined administrator prompt can be
// injected. Single-threaded, on the Qt event loop.
//
// A definition may name a step to run after every end of its job (`StopPostArguments`: the job's
// program run again with those arguments), whatever ended it; the job starts again only once that
// step has ended. The step is told how the job ended as systemd tells it (`SERVICE_RESULT`,
// `EXIT_CODE`, `EXIT_STATUS`). `KeepAlive` as a dictionary whose `SuccessfulExit` is false starts the
// job again only after an end that was not a clean exit, and `RestartKillSignal` (as the systemd
// setting) is the signal that stops a job kickstart -k starts again at once, rather than SIGTERM.
class SimulatedLaunchd final : public QObject {
    Q_OBJECT
public:
    enum class Approval { Automatic, Ask, Deny };

    // Who asks: the kernel's uid of the connection and the application bundle around its program.
    struct Caller {
        std::optional<uid_t> uid;
        QString bundlePath;
    };

    // How long a job that ended waits before it starts again.
    static constexpr int kThrottleMs = 10000;
    // How long a stopping job has after its SIGTERM before it is killed.
    static constexpr int kStopGraceMs = 10000;

    // Reads the registered jobs; none starts before `startJobs`.
    explicit SimulatedLaunchd(QString stateDir, QObject* parent = nullptr);
    ~SimulatedLaunchd() override;

    // Starts the approved jobs (once the machine answers, since they talk to it).
    void startJobs();

    // The service-management requests for the daemon `plistName` of the caller's bundle; each answers
    // as the client layer expects ({"status"}, or {"error": {domain, code, description}} / {}).
    QJsonObject status(const QString& plistName, const Caller& caller) const;
    QJsonObject registerDaemon(const QString& plistName, const Caller& caller);
    QJsonObject unregisterDaemon(const QString& plistName, const Caller& caller);
    // Where an older kind of installation left a definition, and its removal.
    QString legacyPath(const QString& plistName) const;
    QJsonObject removeLegacy(const QString& plistName);

    // The `launchctl` stand-in: list LABEL, kickstart [-k] system/LABEL, bootstrap system PATH,
    // bootout system/LABEL.
    ToolResult runLaunchctl(const QStringList& args);

    // Control.
    void setApproval(Approval approval) { approval_ = approval; }
    // The next registrations fail with this code of the service-management domain (none: they work).
    void setRegisterFailure(std::optional<int> code) { registerFailure_ = code; }
    // Approved jobs are loaded but their program is not started.
    void setStartFailure(bool on);
    void setLegacyRemovalDeclined(bool declined) { legacyDeclined_ = declined; }
    // The machine's owner installs the daemon `plistName` of `bundlePath` as registered and approved
    // (a machine set up with the service, for tests and demos).
    QJsonObject install(const QString& bundlePath, const QString& plistName);
    // Approves (or refuses, which removes the registration) the job waiting under `label`.
    bool decide(const QString& label, bool approve);
    QJsonObject state() const;

    // Asks every job to stop (the machine shuts down); nothing restarts afterwards. Whether a job is
    // still on its way out: `jobsEnded` follows once the last one has, and the event loop must run
    // until then, since a job's orderly stop may still call the machine.
    bool shutdown();

signals:
    void jobsEnded();

private:
    struct Definition {
        QString label;
        QString program;
        QStringList stopPost;
        bool keepAliveAfterCleanExit = true;
        int restartSignal = SIGTERM;
    };

    struct Job {
        QString label;
        QString plistName;
        QString bundlePath;
        Definition definition;
        bool approved = false;
        QProcess* process = nullptr;
        QTimer* restart = nullptr;
        int lastExitStatus = 0;
        // Started again once the job's previous process, still stopping, has ended.
        bool startWhenStopped = false;
    };

    std::optional<Definition> definition(const QString& bundlePath, const QString& plistName, QString* why) const;
    Job* jobFor(const QString& plistName, const Caller& caller);
    const Job* jobFor(const QString& plistName, const Caller& caller) const;
    void start(Job& job);
    // `toStartAgain`: stopped to be started again at once (with the job's restart signal).
    void stop(Job& job, bool toStartAgain = false);
    void stopped(const QString& label, QProcess* process);
    // Runs the job's step after its end, if it has one, as its stopping process; false when none.
    // The step is told how `ended` ended (`asked`: it had been asked to stop), as systemd tells it.
    bool runStopPost(const QString& label, const QProcess& ended, bool asked);
    // How `process` ended: "success" for a clean exit (or the stop signal of a job asked to stop,
    // `asked`), "exit-code", "signal" when something else killed it, or "timeout" when it was asked
    // to stop and had to be killed after the grace.
    static QString serviceResult(const QProcess& process, bool asked);
    void remove(const QString& label);
    void load();
    void save() const;
    static QJsonObject error(int code, const QString& description);

    QString stateDir_;
    QHash<QString, Job> jobs_; // by label
    // Processes sent SIGTERM that have not ended yet, or a job's step after its end, by label; a
    // job's next process waits for them, as they would share the machine's SMC and the service's
    // socket.
    QHash<QString, QProcess*> stopping_;
    Approval approval_ = Approval::Automatic;
    std::optional<int> registerFailure_;
    bool startFailure_ = false;
    bool legacyDeclined_ = false;
    bool shuttingDown_ = false;
};

} // namespace platform::simmac
