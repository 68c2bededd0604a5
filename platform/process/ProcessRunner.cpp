/*
 * Puts the end of a run into words and builds asynchronous runs on the blocking run of a subclass.
 * Each runAsync wraps its callback in a function that the worker thread calls with the result;
 * that function only posts, so done itself runs on the scheduler or queue.
 */
#include "platform/process/ProcessRunner.h"

#include "platform/text/TextForms.h"

#include <cstring>
#include <thread>

namespace platform {

std::optional<QString> ProcessResult::standardOutputText() const {
    return decodeStrictUtf8(standardOutput);
}

std::optional<QString> ProcessResult::standardErrorText() const {
    return decodeStrictUtf8(standardError);
}

QString ProcessResult::summary() const {
    if (!started())
        return QStringLiteral("could not start: %1").arg(startError);
    // A run that was stopped still has an ending of its own, and the text gives both: "timed out
    // and was stopped; it was ended by signal 15 (...)".
    QString ending;
    if (exitStatus)
        ending = QStringLiteral("exited with status %1").arg(*exitStatus);
    else if (terminationSignal)
        ending = QStringLiteral("was ended by signal %1 (%2)")
                     .arg(*terminationSignal)
                     .arg(QString::fromLocal8Bit(::strsignal(*terminationSignal)));
    else
        ending = QStringLiteral("ended, but its exit status was lost");
    // Tested before the time-out, so a run with both flags set reports only the overflow.
    if (outputOverflow)
        return QStringLiteral("printed more than it may and was stopped; it %1").arg(ending);
    return timedOut ? QStringLiteral("timed out and was stopped; it %1").arg(ending) : ending;
}

void ProcessRunner::runOnWorkerThread(ProcessRequest request, std::function<void(ProcessResult)> deliver) {
    // One thread per run: a slow tool must never hold up another one. The thread owns everything it
    // touches, so it may outlive its caller.
    std::thread([this, request = std::move(request), deliver = std::move(deliver)] { deliver(run(request)); }).detach();
}

void ProcessRunner::runAsync(ProcessRequest request, Scheduler& scheduler, std::function<void(ProcessResult)> done) {
    runOnWorkerThread(std::move(request), [&scheduler, done = std::move(done)](ProcessResult result) mutable {
        scheduler.post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
    });
}

void ProcessRunner::runAsync(ProcessRequest request, std::shared_ptr<SerialQueue> queue,
                             std::function<void(ProcessResult)> done) {
    // The captured shared pointer keeps the queue alive until the tool has ended, even if the
    // caller drops its own.
    runOnWorkerThread(std::move(request), [queue = std::move(queue), done = std::move(done)](ProcessResult result) {
        queue->async([done, result = std::move(result)]() mutable { done(std::move(result)); });
    });
}

} // namespace platform
