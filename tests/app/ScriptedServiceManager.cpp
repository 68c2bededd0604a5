/*
 * Plays back answers that a test has queued, for the service manager and for launchctl. Statuses
 * and listings are taken from the front of their queues until one is left, which then repeats;
 * registration results run out instead, and after that the daemon registers successfully.
 * Register, unregister and legacy removal calls are logged before their outcome is decided, so
 * failed ones show up too. The launchctl half answers through the handler it installs in the fake
 * process runner and counts the requests recorded there.
 */
#include "tests/app/ScriptedServiceManager.h"

namespace sm = platform::servicemanagement;

namespace {

QString kindName(sm::ServiceKind kind) {
    switch (kind) {
    case sm::ServiceKind::Daemon:
        return QStringLiteral("daemon");
    case sm::ServiceKind::Agent:
        return QStringLiteral("agent");
    case sm::ServiceKind::MainApp:
        return QStringLiteral("mainApp");
    }
    return {};
}

} // namespace

ScriptedServiceManager::Status ScriptedServiceManager::status(const sm::ServiceId& service) {
    if (service.kind == sm::ServiceKind::Agent) {
        ++agentReads;
        return agentStatus;
    }
    if (service.kind == sm::ServiceKind::MainApp)
        return mainAppStatus;
    // The queue must hold at least one status. It is copied before the pop destroys it:
    // {NotRegistered, Enabled} reads NotRegistered once, then Enabled from there on.
    const Status current = daemonStatuses.front();
    if (daemonStatuses.size() > 1)
        daemonStatuses.pop_front();
    return current;
}

std::optional<ScriptedServiceManager::Error> ScriptedServiceManager::registerService(const sm::ServiceId& service) {
    calls << QStringLiteral("register ") + kindName(service.kind);
    if (service.kind != sm::ServiceKind::Daemon) {
        // One error serves both login items and is not used up: it fails their calls until the
        // test clears it, and a failed call leaves the status alone.
        if (!loginItemError && service.kind == sm::ServiceKind::Agent)
            agentStatus = Status::Enabled;
        return loginItemError;
    }
    // Runs before the result is taken, so the callback can still change the outcome of this very
    // registration.
    if (onDaemonRegister)
        onDaemonRegister();
    std::optional<Error> result;
    if (!daemonRegisterResults.empty()) {
        result = daemonRegisterResults.front();
        daemonRegisterResults.pop_front();
    }
    // Only a success moves the daemon. The whole queue is replaced, so statuses still waiting in
    // it are dropped.
    if (!result && statusAfterRegister)
        daemonStatuses = {*statusAfterRegister};
    return result;
}

std::optional<ScriptedServiceManager::Error> ScriptedServiceManager::unregisterService(const sm::ServiceId& service) {
    calls << QStringLiteral("unregister ") + kindName(service.kind);
    if (service.kind == sm::ServiceKind::Agent && !loginItemError)
        agentStatus = Status::NotRegistered;
    if (service.kind == sm::ServiceKind::MainApp && !loginItemError)
        mainAppStatus = Status::NotRegistered;
    // Unregistering the daemon succeeds whatever loginItemError holds, and its queued statuses
    // stay as they are.
    return service.kind == sm::ServiceKind::Daemon ? std::nullopt : loginItemError;
}

sm::LegacyRemoval ScriptedServiceManager::removeLegacyDaemon(const QString&) {
    calls << QStringLiteral("remove legacy");
    return removal;
}

ScriptedServiceManager::Error ScriptedServiceManager::error(const QString& domain, int code,
                                                            const QString& description) {
    return {domain, code, description};
}

platform::ProcessResult ScriptedLaunchctl::running(int pid) {
    return platform::FakeProcessRunner::exited(
        0, QStringLiteral("{\n\t\"Label\" = \"app.brenmoralix.daemon\";\n\t\"PID\" = %1;\n};\n").arg(pid).toUtf8());
}

platform::ProcessResult ScriptedLaunchctl::loadedWithoutPid() {
    return platform::FakeProcessRunner::exited(0, "{\n\t\"Label\" = \"app.brenmoralix.daemon\";\n};\n");
}

platform::ProcessResult ScriptedLaunchctl::notLoaded() {
    return platform::FakeProcessRunner::exited(
        113, {}, "Could not find service \"app.brenmoralix.daemon\" in domain for port\n");
}

ScriptedLaunchctl::ScriptedLaunchctl(platform::FakeProcessRunner& runner) : runner_(runner) {
    runner_.setHandler([this](const platform::ProcessRequest& request) {
        const QString verb = request.arguments.value(0);
        if (verb == QLatin1String("list")) {
            // Copied because the pop below would destroy the element; the queue must not be empty.
            const platform::ProcessResult result = listings.front();
            if (listings.size() > 1)
                listings.pop_front();
            return result;
        }
        if (verb == QLatin1String("kickstart") && onKickstart)
            onKickstart();
        return verb == QLatin1String("kickstart") ? kickstartResult : platform::FakeProcessRunner::exited(64);
    });
}

int ScriptedLaunchctl::count(const QString& verb) const {
    int n = 0;
    // value(0) gives an empty string for a request without arguments, so such a request is simply
    // not counted.
    for (const platform::ProcessRequest& request : runner_.requests())
        n += request.arguments.value(0) == verb ? 1 : 0;
    return n;
}
