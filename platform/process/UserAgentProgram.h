#pragma once

#include "platform/process/ProgramAnswer.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace platform {
namespace power {
class ConsoleUser;
}

// The service's way into the console user's session: its agent (BrenmoralixUserAgent, installed
// beside the service) run once per use with fixed arguments, as that user. What acting in a desktop
// session takes (the session bus and its libraries, the calendar parser and its time-zone tables)
// then lives and dies with that run instead of staying in the service all day.
//
// A root service on a real machine runs the agent as the console user (user, group and
// supplementary groups switched before it starts), so that it reaches that user's session bus and
// reads that user's files with that user's rights, never root's; with nobody logged in there is no
// session to act in. Otherwise (an unprivileged service, or the simulated Mac, whose console user
// is no account of this machine) the agent runs as the service does, on the service's own session
// bus if it has one.
class UserAgentProgram {
public:
    UserAgentProgram(QString program, std::shared_ptr<ProcessRunner> runner,
                     std::shared_ptr<power::ConsoleUser> consoleUser);

    // The program's name beside the service.
    static constexpr const char* programName = "BrenmoralixUserAgent";
    // The agent's exit status for arguments that are not of the form the service passes.
    static constexpr int badArguments = 2;

    // One run with `arguments`: its answer, or nothing when there is no console user's session to
    // run in. Blocks the calling thread for the run.
    std::optional<ProgramAnswer> run(const QStringList& arguments) const;
    // The same on a thread of the runner's, handing the answer to `done` on the main queue of
    // `scheduler`.
    void runAsync(const QStringList& arguments, Scheduler& scheduler,
                  std::function<void(std::optional<ProgramAnswer>)> done) const;

private:
    std::optional<ProcessRequest> request(const QStringList& arguments) const;

    const QString program_;
    const std::shared_ptr<ProcessRunner> runner_;
    const std::shared_ptr<power::ConsoleUser> consoleUser_;
};

} // namespace platform
