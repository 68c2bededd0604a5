/*
 * Keeps a table of daemon jobs by label, runs their programs as child processes and answers
 * registration, approval and launchctl-style requests about them. Each job comes from a property
 * list inside an application bundle; its name, bundle and approval are saved in jobs.json, read
 * back at construction, and started only by a later startJobs(). A process asked to stop leaves
 * its job and waits in stopping_ under the job's label, where the step after its end may take its
 * place; start() queues behind whatever holds that place, so two processes of one label do not
 * overlap. Ends are handled as events, which look jobs up again by label because a job may have
 * been removed meanwhile.
 */
#include "platform/simmac/SimulatedLaunchd.h"

#include "platform/fs/AtomicFile.h"
#include "platform/paths/Paths.h"
#include "platform/servicemanagement/PropertyList.h"
#include "platform/servicemanagement/ServiceManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTimer>

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace platform::simmac {

namespace sm = platform::servicemanagement;

namespace {

// A property-list name is a plain file name inside the bundle's folder of daemons.
bool isPlainName(const QString& name) {
    // The name is appended to a folder path, so a separator or a dot name could lead out of that
    // folder: "../x.plist" fails on the slash, ".." on the last test.
    return !name.isEmpty() && name.size() <= 255 && !name.contains(QLatin1Char('/')) && name != QLatin1String(".") &&
           name != QLatin1String("..");
}

// Plain joining, without resolving links: "bootstrap" compares this text with the path it is
// given.
QString definitionPath(const QString& bundlePath, const QString& plistName) {
    return bundlePath + QStringLiteral("/Contents/Library/LaunchDaemons/") + plistName;
}

ToolResult notFound(const QString& label) {
    return {{}, QStringLiteral("Could not find service \"%1\" in domain for port\n").arg(label), 113};
}

ToolResult launchctlUsage() {
    return {{},
            QStringLiteral("Usage: launchctl list <label> | kickstart [-k] system/<label> | bootstrap system <path> | "
                           "bootout system/<label>\n"),
            64};
}

// A definition's signal by its name ("SIGUSR2"); SIGTERM when it names none the machine knows.
int signalNamed(const QString& name) {
    static const QHash<QString, int> known{
        {QStringLiteral("SIGHUP"), SIGHUP}, {QStringLiteral("SIGUSR1"), SIGUSR1}, {QStringLiteral("SIGUSR2"), SIGUSR2}};
    // The SIGTERM fallback also covers a definition without the key, and makes stop() treat a
    // restart like an ordinary stop.
    return known.value(name, SIGTERM);
}

// "system/<label>" to the label; empty when the target is in another domain.
QString systemLabel(const QString& target) {
    // A result of "" finds no job, because definition() refuses an empty label; callers then name
    // the whole target in their message.
    static const QString prefix = QStringLiteral("system/");
    return target.startsWith(prefix) ? target.mid(prefix.size()) : QString();
}

} // namespace

SimulatedLaunchd::SimulatedLaunchd(QString stateDir, QObject* parent)
    : QObject(parent), stateDir_(std::move(stateDir)) {
    load();
}

SimulatedLaunchd::~SimulatedLaunchd() {
    // Moves the running jobs into stopping_, which the loop below then waits for.
    shutdown();
    // No event loop serves the jobs any more: what still stops gets its grace here, then is killed.
    for (QProcess* process : std::as_const(stopping_)) {
        // waitForFinished() can emit finished, and stopped() would then change stopping_ while
        // this loop walks it. The waits run one after another, so several hanging processes add up
        // their graces.
        process->disconnect(this);
        if (!process->waitForFinished(kStopGraceMs)) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
}

// Failures are an object with the single key "error"; success is an empty object. install() relies
// on that key to tell them apart.
QJsonObject SimulatedLaunchd::error(int code, const QString& description) {
    return {
        {"error",
         QJsonObject{{"domain", sm::errorDomain::serviceManagement}, {"code", code}, {"description", description}}}};
}

// Reads the bundle's property list afresh at each call and checks it. On failure nothing is
// returned and the reason is put in why, which must not be null.
std::optional<SimulatedLaunchd::Definition> SimulatedLaunchd::definition(const QString& bundlePath,
                                                                         const QString& plistName, QString* why) const {
    if (bundlePath.isEmpty() || !isPlainName(plistName)) {
        *why = QStringLiteral("The caller is not an application bundle.");
        return std::nullopt;
    }
    const std::optional<QVariantMap> plist = sm::readPropertyList(definitionPath(bundlePath, plistName));
    if (!plist) {
        *why = QStringLiteral("The daemon's definition %1 is missing from the application bundle.").arg(plistName);
        return std::nullopt;
    }
    const QString label = plist->value(QStringLiteral("Label")).toString();
    const QString relative = plist->value(QStringLiteral("BundleProgram")).toString();
    // The program must be the bundle's own: a definition cannot point the machine at another file.
    const QString bundle = QFileInfo(bundlePath).canonicalFilePath();
    // Resolving both paths defeats links and "..": with the bundle /A/X.app, the program
    // "../Y.app/tool" resolves to /A/Y.app/tool and is refused. A missing file resolves to an
    // empty path, which fails the prefix test too.
    const QString program = QFileInfo(bundlePath + QLatin1Char('/') + relative).canonicalFilePath();
    // The slash after the bundle matters: without it /A/X.app2/tool would pass as lying inside
    // /A/X.app.
    if (label.isEmpty() || relative.isEmpty() || bundle.isEmpty() || !program.startsWith(bundle + QLatin1Char('/')) ||
        !QFileInfo(program).isExecutable()) {
        *why = QStringLiteral("The daemon's definition %1 names no program inside the bundle.").arg(plistName);
        return std::nullopt;
    }
    Definition found{label, program, {}};
    for (const QVariant& argument : plist->value(QStringLiteral("StopPostArguments")).toList())
        found.stopPost.append(argument.toString());
    // `KeepAlive` true starts the job again after every end; a dictionary whose `SuccessfulExit` is
    // false, only after an end that was not a clean exit.
    const QVariant keepAlive = plist->value(QStringLiteral("KeepAlive"));
    // Only a dictionary changes the field's default, and one without SuccessfulExit counts as
    // true, so such a job is also started again after a clean exit.
    if (keepAlive.typeId() == QMetaType::QVariantMap)
        found.keepAliveAfterCleanExit = keepAlive.toMap().value(QStringLiteral("SuccessfulExit"), true).toBool();
    found.restartSignal = signalNamed(plist->value(QStringLiteral("RestartKillSignal")).toString());
    return found;
}

// Jobs are keyed by label, not by property-list name, so the definition is read first to learn the
// label. Null means either no usable definition or no such job. Use the pointer only until jobs_
// next changes.
const SimulatedLaunchd::Job* SimulatedLaunchd::jobFor(const QString& plistName, const Caller& caller) const {
    QString why;
    const auto found = definition(caller.bundlePath, plistName, &why);
    if (!found)
        return nullptr;
    const auto it = jobs_.constFind(found->label);
    return it == jobs_.constEnd() ? nullptr : &*it;
}

SimulatedLaunchd::Job* SimulatedLaunchd::jobFor(const QString& plistName, const Caller& caller) {
    return const_cast<Job*>(std::as_const(*this).jobFor(plistName, caller));
}

QJsonObject SimulatedLaunchd::status(const QString& plistName, const Caller& caller) const {
    QString why;
    // Checked apart from jobFor(), whose null would not tell a missing definition from a job that
    // is not registered.
    if (!definition(caller.bundlePath, plistName, &why))
        return {{"status", sm::statusName(sm::ServiceStatus::NotFound)}};
    const Job* job = jobFor(plistName, caller);
    const sm::ServiceStatus status = !job            ? sm::ServiceStatus::NotRegistered
                                     : job->approved ? sm::ServiceStatus::Enabled
                                                     : sm::ServiceStatus::RequiresApproval;
    return {{"status", sm::statusName(status)}};
}

// The refusals come before the lookup, so they also meet a job that is already registered, and a
// refused call changes nothing.
QJsonObject SimulatedLaunchd::registerDaemon(const QString& plistName, const Caller& caller) {
    QString why;
    const std::optional<Definition> found = definition(caller.bundlePath, plistName, &why);
    if (!found)
        return error(sm::errorCode::jobPlistNotFound, why);
    if (registerFailure_)
        return error(*registerFailure_, QStringLiteral("The service manager refused the registration."));
    if (approval_ == Approval::Deny)
        return error(sm::errorCode::authorizationFailure, QStringLiteral("The administrator declined the service."));
    auto it = jobs_.find(found->label);
    if (it != jobs_.end()) {
        // Registering again keeps the decision already made.
        it->bundlePath = caller.bundlePath;
        // A process already running is left alone; the new definition's program is used at the
        // next start.
        it->definition = *found;
        save();
        return {};
    }
    Job job;
    job.label = found->label;
    job.plistName = plistName;
    job.bundlePath = caller.bundlePath;
    job.definition = *found;
    // Only the machine's own user approves without asking.
    job.approved = approval_ == Approval::Automatic && caller.uid == ::geteuid();
    // start() must get the stored job, not the local one: it writes the process into the job, and
    // the finished handler later compares that pointer with the one in jobs_.
    it = jobs_.insert(job.label, job);
    save();
    if (it->approved)
        start(*it);
    return {};
}

// The caller's own bundle must still hold a valid definition, since the job is found through it.
QJsonObject SimulatedLaunchd::unregisterDaemon(const QString& plistName, const Caller& caller) {
    const Job* job = jobFor(plistName, caller);
    if (!job)
        return error(sm::errorCode::jobNotFound, QStringLiteral("The service is not registered."));
    remove(job->label);
    return {};
}

QString SimulatedLaunchd::legacyPath(const QString& plistName) const {
    return stateDir_ + QStringLiteral("/LaunchDaemons/") + plistName;
}

QJsonObject SimulatedLaunchd::removeLegacy(const QString& plistName) {
    // Checked before the path is built, so that the removal stays within the folder of legacy
    // definitions.
    if (!isPlainName(plistName))
        return {{"removed", false}, {"declined", false}, {"detail", QStringLiteral("bad name")}};
    if (legacyDeclined_)
        return {{"removed", false}, {"declined", true}, {"detail", QStringLiteral("User canceled. (-128)")}};
    const QString path = legacyPath(plistName);
    // A file that is already gone counts as removed, so repeating the request succeeds.
    const bool removed = !QFileInfo::exists(path) || QFile::remove(path);
    return {{"removed", removed},
            {"declined", false},
            {"detail", removed ? QString() : QStringLiteral("cannot remove %1").arg(path)}};
}

// Understands four commands, told apart by their first word and the number of arguments; anything
// else gets the usage text and exit code 64. A job awaiting approval is answered as if it did not
// exist.
ToolResult SimulatedLaunchd::runLaunchctl(const QStringList& args) {
    if (args.size() == 2 && args[0] == QLatin1String("list")) {
        const auto it = jobs_.constFind(args[1]);
        if (it == jobs_.constEnd() || !it->approved)
            return notFound(args[1]);
        QString listing = QStringLiteral("{\n\t\"LimitLoadToSessionType\" = \"System\";\n\t\"Label\" = \"%1\";\n"
                                         "\t\"OnDemand\" = false;\n\t\"LastExitStatus\" = %2;\n")
                              .arg(it->label)
                              .arg(it->lastExitStatus);
        // The PID line appears only while the process runs, so its absence tells the reader that
        // the job is loaded but idle.
        if (it->process && it->process->state() == QProcess::Running)
            listing += QStringLiteral("\t\"PID\" = %1;\n").arg(it->process->processId());
        listing += QStringLiteral("\t\"Program\" = \"%1\";\n};\n").arg(it->definition.program);
        return {listing, {}, 0};
    }
    if (args.size() >= 2 && args.size() <= 3 && args[0] == QLatin1String("kickstart") &&
        (args.size() == 2 || args[1] == QLatin1String("-k"))) {
        const QString label = systemLabel(args.last());
        const auto it = jobs_.find(label);
        if (it == jobs_.end() || !it->approved)
            return notFound(label.isEmpty() ? args.last() : label);
        // With -k a running job is stopped to be started again at once: with its restart signal.
        stop(*it, true);
        // stop() has put a live process into stopping_, so this call usually just sets
        // startWhenStopped; the new process begins in stopped(), once the old one and its step
        // after the end are done.
        start(*it);
        return {};
    }
    if (args.size() == 3 && args[0] == QLatin1String("bootstrap") && args[1] == QLatin1String("system")) {
        for (Job& job : jobs_) {
            if (job.approved && definitionPath(job.bundlePath, job.plistName) == args[2]) {
                // A job that already has a process is left as it is and still reported as success.
                // One whose old process is still stopping has none here, so start() queues it.
                if (!job.process)
                    start(job);
                return {};
            }
        }
        return {{}, QStringLiteral("Bootstrap failed: 5: Input/output error\n"), 5};
    }
    if (args.size() == 2 && args[0] == QLatin1String("bootout")) {
        const QString label = systemLabel(args[1]);
        const auto it = jobs_.find(label);
        if (it == jobs_.end() || !it->approved)
            return notFound(label.isEmpty() ? args[1] : label);
        // Only the process is stopped. The job stays registered and approved, so kickstart,
        // bootstrap or the next startJobs() can start it again.
        stop(*it);
        return {};
    }
    return launchctlUsage();
}

void SimulatedLaunchd::setStartFailure(bool on) {
    startFailure_ = on;
}

// Registers and approves in one go, as if the administrator had agreed. A registration failure
// that has been set still applies.
QJsonObject SimulatedLaunchd::install(const QString& bundlePath, const QString& plistName) {
    QString why;
    const std::optional<Definition> found = definition(bundlePath, plistName, &why);
    if (!found)
        return error(sm::errorCode::jobPlistNotFound, why);
    const Approval approval = approval_;
    // Under Ask, registerDaemon() neither refuses because of Deny nor starts the job itself, which
    // leaves approval and start to decide(). The old mode is put back before the result is looked
    // at, so an error cannot leave Ask behind.
    approval_ = Approval::Ask;
    const QJsonObject registered = registerDaemon(plistName, {::geteuid(), bundlePath});
    approval_ = approval;
    if (registered.contains("error"))
        return registered;
    decide(found->label, true);
    return {};
}

// Returns false only for an unknown label. Declining drops the job altogether, so a later
// registration begins undecided again; approving an approved job does nothing, not even start it.
bool SimulatedLaunchd::decide(const QString& label, bool approve) {
    const auto it = jobs_.find(label);
    if (it == jobs_.end())
        return false;
    if (!approve) {
        remove(label);
        return true;
    }
    if (!it->approved) {
        it->approved = true;
        save();
        start(*it);
    }
    return true;
}

QJsonObject SimulatedLaunchd::state() const {
    QJsonArray jobs;
    for (const Job& job : jobs_) {
        const bool running = job.process && job.process->state() == QProcess::Running;
        jobs.append(QJsonObject{{"label", job.label},
                                {"plistName", job.plistName},
                                {"bundle", job.bundlePath},
                                {"program", job.definition.program},
                                {"approved", job.approved},
                                {"restartPending", job.restart && job.restart->isActive()},
                                {"pid", running ? QJsonValue(double(job.process->processId())) : QJsonValue()}});
    }
    // Indexed by the enumerator's value, so the order here must follow that of Approval.
    static const char* const approvals[] = {"automatic", "ask", "deny"};
    return {{"approval", QString::fromLatin1(approvals[int(approval_)])},
            {"registerFailure", registerFailure_ ? QJsonValue(*registerFailure_) : QJsonValue()},
            {"startFailure", startFailure_},
            {"legacyRemovalDeclined", legacyDeclined_},
            {"jobs", jobs}};
}

// Returns whether something is still stopping; if so, jobsEnded() follows when the last of it has
// ended, and if not, no signal comes from this call. The flag is set first so that no queued start
// or throttled restart brings a job back.
bool SimulatedLaunchd::shutdown() {
    shuttingDown_ = true;
    for (Job& job : jobs_)
        stop(job);
    return !stopping_.isEmpty();
}

void SimulatedLaunchd::start(Job& job) {
    if (shuttingDown_ || startFailure_ || (job.process && job.process->state() != QProcess::NotRunning))
        return;
    // This start takes the place of a restart waiting for the throttle interval.
    if (job.restart)
        job.restart->stop();
    // The label's place is taken by an ending process or its step after the end; stopped() makes
    // up for this start when the place is free.
    if (stopping_.contains(job.label)) {
        job.startWhenStopped = true;
        return;
    }
    auto* process = new QProcess(this);
    process->setProgram(job.definition.program);
    // What the job writes goes where the machine writes (the terminal of scripts/run, or its log).
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    const QString label = job.label;
    // Handles an end nobody asked for; stop() disconnects it before an asked one. It captures the
    // label rather than the job, which may be erased or moved in memory before the process ends.
    connect(process, &QProcess::finished, this, [this, label, process](int exitCode, QProcess::ExitStatus) {
        process->deleteLater();
        const auto it = jobs_.find(label);
        if (it == jobs_.end() || it->process != process)
            return;
        it->process = nullptr;
        it->lastExitStatus = exitCode;
        // Whatever ended it, its step after the end runs before anything else of the job.
        runStopPost(label, *process, false);
        // With SuccessfulExit false, exit code 0 leaves the job ended, while exit code 1 or death
        // by a signal goes on to the restart below. The process is still readable here because
        // deleteLater() acts only back in the event loop.
        const bool cleanExit = process->exitStatus() == QProcess::NormalExit && exitCode == 0;
        if (shuttingDown_ || (cleanExit && !it->definition.keepAliveAfterCleanExit))
            return;
        // Kept alive: an ended job starts again after the throttle interval.
        if (!it->restart) {
            it->restart = new QTimer(this);
            it->restart->setSingleShot(true);
            connect(it->restart, &QTimer::timeout, this, [this, label] {
                const auto job = jobs_.find(label);
                if (job != jobs_.end() && job->approved)
                    start(*job);
            });
        }
        // If the step after the end is still running when this fires, start() finds it in
        // stopping_ and queues the job behind it.
        it->restart->start(kThrottleMs);
    });
    job.process = process;
    process->start();
}

// The stop does not wait for the process: the service's orderly stop puts the SMC back through this
// machine, which must go on answering meanwhile. The process's end is an event like any other.
void SimulatedLaunchd::stop(Job& job, bool toStartAgain) {
    // Also cancels a start queued by an earlier kickstart: a second stop finds no process and
    // returns below, but the job then stays down.
    job.startWhenStopped = false;
    if (job.restart)
        job.restart->stop();
    QProcess* process = job.process;
    job.process = nullptr;
    if (!process)
        return;
    // Drops the handler from start(), which would treat this end as unexpected and schedule a
    // restart.
    process->disconnect(this);
    // The process failed to start, or ended before its event was delivered; no further signal will
    // come, so the bookkeeping is done here.
    if (process->state() == QProcess::NotRunning) {
        job.lastExitStatus = process->exitCode();
        process->deleteLater();
        runStopPost(job.label, *process, true);
        return;
    }
    const QString label = job.label;
    stopping_.insert(label, process);
    connect(process, &QProcess::finished, this, [this, label, process] { stopped(label, process); });
    // A process that does not start (yet) has no pid to signal; it ends with the kill below.
    connect(process, &QProcess::errorOccurred, this, [this, label, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            stopped(label, process);
    });
    // The process is the timer's context, so nothing fires once it has been deleted. The property
    // is set before the kill so that serviceResult() can tell this end from one by the stop
    // signal.
    QTimer::singleShot(kStopGraceMs, process, [process] {
        process->setProperty("killedAfterGrace", true);
        process->kill();
    });
    // With RestartKillSignal SIGUSR2, a kickstart sends SIGUSR2 while bootout and shutdown send
    // SIGTERM. The pid must be above 0, because kill() with pid 0 signals the caller's whole
    // process group.
    if (toStartAgain && job.definition.restartSignal != SIGTERM && process->processId() > 0)
        ::kill(static_cast<pid_t>(process->processId()), job.definition.restartSignal);
    else
        process->terminate();
}

// The timeout test comes first because the kill after the grace is a crash exit too. Asked to
// stop: SIGTERM gives "success", the late kill "timeout", exit code 3 "exit-code". Not asked: a
// death by signal gives "signal".
QString SimulatedLaunchd::serviceResult(const QProcess& process, bool asked) {
    if (asked && process.property("killedAfterGrace").toBool())
        return QStringLiteral("timeout");
    // As systemd counts it, the stop signal that ends a job asked to stop is a clean end.
    if (process.exitStatus() == QProcess::CrashExit)
        return asked ? QStringLiteral("success") : QStringLiteral("signal");
    return process.exitCode() == 0 ? QStringLiteral("success") : QStringLiteral("exit-code");
}

// Runs the job's own program again with its StopPostArguments, and tells it through the
// environment how the job ended. True means the step now holds the label's place in stopping_, and
// the caller must leave the rest to stopped().
bool SimulatedLaunchd::runStopPost(const QString& label, const QProcess& ended, bool asked) {
    const auto it = jobs_.find(label);
    if (it == jobs_.end() || it->definition.stopPost.isEmpty())
        return false;
    auto* step = new QProcess(this);
    step->setProgram(it->definition.program);
    step->setArguments(it->definition.stopPost);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("SERVICE_RESULT"), serviceResult(ended, asked));
    // As systemd says it: "exited" with the status, or "killed" with the signal's name ("KILL"), which
    // Qt gives as the exit code of a process a signal ended.
    const bool exited = ended.exitStatus() == QProcess::NormalExit;
    const char* signalName = exited ? nullptr : ::sigabbrev_np(ended.exitCode());
    environment.insert(QStringLiteral("EXIT_CODE"), exited ? QStringLiteral("exited") : QStringLiteral("killed"));
    // sigabbrev_np() gives null for a signal it does not know, and the bare number is used then.
    // An exit with code 3 gives "exited" and "3".
    environment.insert(QStringLiteral("EXIT_STATUS"),
                       signalName ? QString::fromLatin1(signalName) : QString::number(ended.exitCode()));
    step->setProcessEnvironment(environment);
    step->setProcessChannelMode(QProcess::ForwardedChannels);
    // Tells stopped() that this was the step, so that it neither runs another one nor takes its
    // exit code for the job's.
    step->setProperty("stopPost", true);
    stopping_.insert(label, step);
    connect(step, &QProcess::finished, this, [this, label, step] { stopped(label, step); });
    connect(step, &QProcess::errorOccurred, this, [this, label, step](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            stopped(label, step);
    });
    // The step has its own full grace, counted from its start and not from the job's stop.
    QTimer::singleShot(kStopGraceMs, step, [step] { step->kill(); });
    step->start();
    return true;
}

void SimulatedLaunchd::stopped(const QString& label, QProcess* process) {
    // Only the process now holding the label's place counts; a late or second signal from another
    // one is ignored.
    if (stopping_.value(label) != process)
        return;
    // The place is freed first, because runStopPost() puts the step in under the same label.
    stopping_.remove(label);
    process->disconnect(this);
    process->deleteLater();
    const bool wasStopPost = process->property("stopPost").toBool();
    // The job's own end is followed by its step after the end, which then holds its place.
    if (!wasStopPost && runStopPost(label, *process, true))
        return;
    const auto it = jobs_.find(label);
    if (it != jobs_.end()) {
        if (!wasStopPost)
            it->lastExitStatus = process->exitCode();
        // A start queued during the stop has waited through the step as well. The job is looked up
        // anew since it may have been removed meanwhile, and then nothing starts.
        if (it->startWhenStopped && it->approved) {
            it->startWhenStopped = false;
            start(*it);
        }
    }
    // Emitted whenever the last ending process is gone, not just during a shutdown.
    if (stopping_.isEmpty())
        emit jobsEnded();
}

// The label may be a reference to the job's own string, as from unregisterDaemon(), so it must not
// be read after the erase. A live process goes on ending in stopping_; a job registered again
// under the label waits for it.
void SimulatedLaunchd::remove(const QString& label) {
    const auto it = jobs_.find(label);
    if (it == jobs_.end())
        return;
    stop(*it);
    delete it->restart;
    jobs_.erase(it);
    save();
}

void SimulatedLaunchd::load() {
    QFile file(stateDir_ + QStringLiteral("/jobs.json"));
    if (!file.open(QIODevice::ReadOnly))
        return;
    // A missing, malformed or longer file yields no jobs, since a cut-off document does not parse.
    const QJsonArray saved = QJsonDocument::fromJson(file.read(1024 * 1024)).array();
    for (const QJsonValue& value : saved) {
        const QJsonObject entry = value.toObject();
        QString why;
        const QString bundle = entry.value("bundle").toString();
        const QString plistName = entry.value("plistName").toString();
        const std::optional<Definition> found = definition(bundle, plistName, &why);
        if (!found)
            continue; // the bundle moved away: launchd forgets the job
        Job job;
        // The label is taken from the definition rather than the file, so a changed property list
        // brings the job back under its present label.
        job.label = found->label;
        job.plistName = plistName;
        job.bundlePath = bundle;
        job.definition = *found;
        job.approved = entry.value("approved").toBool();
        jobs_.insert(job.label, job);
    }
}

// Separate from load() so that the owner decides when the programs begin to run; jobs still
// awaiting approval are passed over.
void SimulatedLaunchd::startJobs() {
    for (Job& job : jobs_) {
        if (job.approved)
            start(job);
    }
}

// Called after each change to a registration or approval. Processes and exit statuses are not
// kept, and the write is atomic so that an interruption does not leave half a list for load().
void SimulatedLaunchd::save() const {
    QJsonArray saved;
    for (const Job& job : jobs_)
        saved.append(QJsonObject{{"plistName", job.plistName}, {"bundle", job.bundlePath}, {"approved", job.approved}});
    paths::ensureDir(stateDir_);
    fs::writeAtomically(stateDir_ + QStringLiteral("/jobs.json"), QJsonDocument(saved).toJson());
}

} // namespace platform::simmac
