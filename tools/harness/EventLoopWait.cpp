/*
 * Turns the Qt event loop between checks of a caller's condition.
 */
#include "tools/harness/EventLoopWait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

namespace harness {

bool waitFor(const std::function<bool()>& condition, int timeoutMs, int pollMs) {
    const QDeadlineTimer deadline(timeoutMs);
    QTimer poll;
    poll.start(pollMs);
    while (!condition()) {
        // Tested after the condition, so a timeout of 0 still checks it once.
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace harness
