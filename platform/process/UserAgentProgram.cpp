#include "platform/process/UserAgentProgram.h"

#include "platform/paths/Paths.h"
#include "platform/power/PowerLayers.h"

#include <unistd.h>

namespace platform {
namespace {

// Posting a notice, withdrawing one or reading a calendar folder takes the agent well under a
// second; a session bus or a file system that hangs must not hold the caller longer than this.
constexpr Duration kRunTimeout = seconds(10);
// Its answer is one line: a notice's outcome, or the events of the look-ahead window.
constexpr qint64 kMaxAnswerBytes = 2 * 1024 * 1024;

} // namespace

UserAgentProgram::UserAgentProgram(QString program, std::shared_ptr<ProcessRunner> runner,
                                   std::shared_ptr<power::ConsoleUser> consoleUser)
    : program_(std::move(program)), runner_(std::move(runner)), consoleUser_(std::move(consoleUser)) {}

std::optional<ProcessRequest> UserAgentProgram::request(const QStringList& arguments) const {
    ProcessRequest request;
    request.executable = program_;
    request.arguments = arguments;
    request.timeout = kRunTimeout;
    request.terminationGrace = seconds(1);
    request.maxOutputBytes = kMaxAnswerBytes;
    if (::geteuid() == 0 && paths::root().isEmpty()) {
        const std::optional<QString> user = consoleUser_ ? consoleUser_->consoleUser() : std::nullopt;
        const std::optional<UserIdentity> identity = user ? UserIdentity::forName(*user) : std::nullopt;
        if (!identity)
            return std::nullopt;
        request.runAs = identity;
        return request;
    }
    // The child's environment is a clean one: the bus the service itself would post on is handed on.
    if (const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS"); !bus.isEmpty())
        request.environment.emplace_back(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLocal8Bit(bus));
    return request;
}

std::optional<ProgramAnswer> UserAgentProgram::run(const QStringList& arguments) const {
    const std::optional<ProcessRequest> process = request(arguments);
    if (!process || !runner_)
        return std::nullopt;
    return runForAnswer(*runner_, *process);
}

void UserAgentProgram::runAsync(const QStringList& arguments, Scheduler& scheduler,
                                std::function<void(std::optional<ProgramAnswer>)> done) const {
    std::optional<ProcessRequest> process = request(arguments);
    if (!process || !runner_) {
        done(std::nullopt);
        return;
    }
    runner_->runAsync(std::move(*process), scheduler,
                      [done = std::move(done)](ProcessResult result) { done(ProgramAnswer::of(result)); });
}

} // namespace platform
