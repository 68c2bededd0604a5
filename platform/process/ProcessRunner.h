#pragma once

#include "platform/clock/Scheduler.h"
#include "platform/process/UserIdentity.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace platform {

// One run of a command-line tool: an absolute executable path and its arguments, never a shell.
struct ProcessRequest {
    QString executable;
    QStringList arguments;
    // Added to the child's clean environment (a fixed PATH and locale, HOME, USER and LOGNAME of the
    // user it runs as, and BRX_ROOT and BRX_SIMMAC_SOCKET when set); a name given here wins.
    std::vector<std::pair<QString, QString>> environment;
    // After this the child (and anything it started) gets SIGTERM, and SIGKILL after the grace period.
    Duration timeout = seconds(30);
    Duration terminationGrace = seconds(2);
    // Run as this user instead of the caller (the caller must be root): supplementary groups, group
    // and user are switched in the child before the tool starts.
    std::optional<UserIdentity> runAs;
    // Open descriptors of the caller handed to the child as its descriptors 3, 4, ... (the caller
    // keeps its own); every other descriptor is closed in the child.
    std::vector<int> descriptors;
    // What is read of each of its output streams. A tool that prints more is stopped at once (its
    // group gets SIGKILL) and its run counts as failed: whatever it prints, the caller holds no more.
    qint64 maxOutputBytes = 4 * 1024 * 1024;
};

struct ProcessResult {
    // Set when the child never ran the tool (bad request, launch failure); nothing else is then set.
    QString startError;
    // For a child that ran, its exit status or the signal that ended it (neither in the rare case that
    // something else in the process reaped the child first).
    std::optional<int> exitStatus;
    std::optional<int> terminationSignal;
    // The run outlived its time-out and was stopped.
    bool timedOut = false;
    // It printed more than the request allows and was stopped; its output is cut there.
    bool outputOverflow = false;
    QByteArray standardOutput;
    QByteArray standardError;

    bool started() const { return startError.isEmpty(); }
    // Ran to its end by itself and exited with status 0.
    bool succeeded() const { return started() && !timedOut && !outputOverflow && exitStatus == 0; }
    // The output as UTF-8 text; no value when it is not valid UTF-8.
    std::optional<QString> standardOutputText() const;
    std::optional<QString> standardErrorText() const;
    // How the run ended, for log lines: "exited with status 1", "timed out and was stopped
    // (signal 15)", "could not start: ...".
    QString summary() const;
};

// Runs command-line tools as child processes.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;

    // Runs the tool and blocks the calling thread until it has ended and its output is read (at most
    // the time-out plus twice the grace period). Where the main loop must not stall, use runAsync.
    virtual ProcessResult run(const ProcessRequest& request) = 0;

    // Runs the tool on a thread of its own and hands the result to `done` on the main queue of
    // `scheduler`. The runner and the scheduler must outlive the run (long-lived objects of the
    // process do).
    virtual void runAsync(ProcessRequest request, Scheduler& scheduler, std::function<void(ProcessResult)> done);
    // The same, handing the result to `done` on `queue`.
    virtual void runAsync(ProcessRequest request, std::shared_ptr<SerialQueue> queue,
                          std::function<void(ProcessResult)> done);

protected:
    // Runs `request` on a new thread and passes the result to `deliver` there.
    void runOnWorkerThread(ProcessRequest request, std::function<void(ProcessResult)> deliver);
};

} // namespace platform
