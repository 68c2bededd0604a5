/*
 * Turns a macOS tool path and its arguments into a bounded process run, and the run's result into
 * text or nothing. The two blocking readings chain request, run and outputText on the calling
 * thread; the assertion listing hands the same kind of request to the runner's runAsync and passes
 * the result through outputText before it reaches the caller's callback. Both routes therefore
 * agree on the time-out and on what counts as no answer.
 */
#include "BrenmoralixDaemon/adapters/SystemTool.h"

#include "platform/process/SystemTools.h"

namespace system_tool {

platform::ProcessRequest request(const QString& macPath, const QStringList& arguments) {
    platform::ProcessRequest request;
    request.executable = platform::systemToolPath(macPath);
    request.arguments = arguments;
    request.timeout = platform::seconds(kTimeoutSeconds);
    return request;
}

platform::ProcessResult run(platform::ProcessRunner& runner, const QString& macPath, const QStringList& arguments,
                            const std::function<void(const QString&)>& log) {
    platform::ProcessResult result = runner.run(request(macPath, arguments));
    if (result.timedOut && log) {
        log(QStringLiteral("%1 %2 overran its %3 s time-out and was stopped.")
                .arg(macPath, arguments.join(QLatin1Char(' ')))
                .arg(kTimeoutSeconds));
    }
    return result;
}

std::optional<QString> outputText(const platform::ProcessResult& result) {
    // The exit status and the time-out flag are not looked at: text that decodes is returned
    // whatever they say. Empty output becomes none, so callers have a single case to handle for no
    // reading.
    if (!result.started())
        return std::nullopt;
    std::optional<QString> text = result.standardOutputText();
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

ToolPmsetReadings::ToolPmsetReadings(std::shared_ptr<platform::ProcessRunner> runner,
                                     std::function<void(const QString&)> log)
    : runner_(std::move(runner)), log_(std::move(log)) {}

std::optional<QString> ToolPmsetReadings::customSettings() {
    return outputText(run(*runner_, kPmset, {QStringLiteral("-g"), QStringLiteral("custom")}, log_));
}

std::optional<QString> ToolPmsetReadings::chargeLimitSettings() {
    return outputText(run(*runner_, kPmset, {QStringLiteral("-g"), QStringLiteral("battlimit")}, log_));
}

void ToolPmsetReadings::assertionListing(platform::Scheduler& scheduler,
                                         std::function<void(std::optional<QString>)> done) {
    runner_->runAsync(request(kPmset, {QStringLiteral("-g"), QStringLiteral("assertions")}), scheduler,
                      [done = std::move(done)](const platform::ProcessResult& result) { done(outputText(result)); });
}

} // namespace system_tool
