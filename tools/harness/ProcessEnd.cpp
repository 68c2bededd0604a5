#include "tools/harness/ProcessEnd.h"

namespace harness {

QString endFailure(QProcess& process, int timeoutMs) {
    // A process that ended while the event loop ran is not running any more: waiting for it would
    // answer false, as for one that did not end.
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(timeoutMs))
        return process.state() == QProcess::NotRunning
                   ? QStringLiteral("%1 (exit code %2)").arg(process.errorString()).arg(process.exitCode())
                   : QStringLiteral("still running after %1 ms").arg(timeoutMs);
    if (process.exitStatus() != QProcess::NormalExit)
        return QStringLiteral("ended by a signal: %1").arg(process.errorString());
    if (process.exitCode() != 0)
        return QStringLiteral("exit code %1").arg(process.exitCode());
    return {};
}

} // namespace harness
