/*
 * Builds requests for macOS command-line tools, runs them and reads what they printed. The
 * blocking run takes its request from the same builder that asynchronous callers use, so both get
 * the same time-out.
 */
#include "BrenmoralixDaemon/control/SystemTool.h"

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
    // Calling an empty std::function throws, hence the test of `log`. The result goes back either
    // way, so the caller can still see the overrun.
    if (result.timedOut && log) {
        log(QStringLiteral("%1 %2 overran its %3 s time-out and was stopped.")
                .arg(macPath, arguments.join(QLatin1Char(' ')))
                .arg(kTimeoutSeconds));
    }
    return result;
}

std::optional<QString> outputText(const platform::ProcessResult& result) {
    if (!result.started())
        return std::nullopt;
    std::optional<QString> text = result.standardOutputText();
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

} // namespace system_tool
