#pragma once

#include "platform/process/ProcessRunner.h"
#include "platform/simmac/SimulatedMac.h"
#include "platform/simmac/StandinTools.h"

#include <QFileInfo>

#include <mutex>
#include <vector>

// Runs pmset, and defaults through sudo, against a simulated Mac in this process, as the stand-in
// tools do against the simulated Mac program: the service's code meets the machine's own texts.
// Every run is recorded as "tool arguments..."; runAsync answers on the main queue without a
// thread, so the manual clock delivers it.
class SimulatedToolRunner final : public platform::ProcessRunner {
public:
    explicit SimulatedToolRunner(platform::simmac::SimulatedMac& mac) : mac_(mac) {}

    platform::ProcessResult run(const platform::ProcessRequest& request) override {
        const QString tool = QFileInfo(request.executable).fileName();
        {
            const std::lock_guard lock(mutex_);
            runs_.push_back((tool + QLatin1Char(' ') + request.arguments.join(QLatin1Char(' '))).trimmed());
        }
        platform::simmac::ToolResult printed;
        if (tool == QLatin1String("pmset")) {
            printed = platform::simmac::runPmset(mac_, request.arguments);
        } else if (tool == QLatin1String("sudo")) {
            // sudo [-n] [-H] -u USER /usr/bin/defaults ARGS...
            const qsizetype user = request.arguments.indexOf(QStringLiteral("-u")) + 1;
            printed =
                platform::simmac::runDefaults(mac_, request.arguments.value(user), request.arguments.mid(user + 2));
        } else {
            platform::ProcessResult result;
            result.startError = QStringLiteral("No such file or directory");
            return result;
        }
        platform::ProcessResult result;
        result.exitStatus = printed.exitStatus;
        result.standardOutput = printed.standardOutput.toUtf8();
        result.standardError = printed.standardError.toUtf8();
        return result;
    }
    void runAsync(platform::ProcessRequest request, platform::Scheduler& scheduler,
                  std::function<void(platform::ProcessResult)> done) override {
        scheduler.post([result = run(request), done = std::move(done)] { done(result); });
    }
    using platform::ProcessRunner::runAsync;

    // The runs since the last call.
    QStringList takeRuns() {
        const std::lock_guard lock(mutex_);
        QStringList out(runs_.begin(), runs_.end());
        runs_.clear();
        return out;
    }

private:
    platform::simmac::SimulatedMac& mac_;
    std::mutex mutex_;
    std::vector<QString> runs_;
};
