/*
 * Answers tool runs without a child process: run records the request and asks the handler, and
 * both runAsync forms call run at once on the caller's thread, then post only the callback with
 * the finished result. One mutex guards the handler and the recorded requests.
 */
#include "platform/process/FakeProcessRunner.h"

namespace platform {

void FakeProcessRunner::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<ProcessRequest> FakeProcessRunner::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeProcessRunner::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

ProcessResult FakeProcessRunner::run(const ProcessRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        // Copied so that the handler runs without the lock: one that calls requests() or
        // setHandler() would otherwise lock the same mutex twice on one thread.
        handler = handler_;
    }
    return handler ? handler(request) : exited(0);
}

void FakeProcessRunner::runAsync(ProcessRequest request, Scheduler& scheduler,
                                 std::function<void(ProcessResult)> done) {
    ProcessResult result = run(request);
    scheduler.post([done = std::move(done), result = std::move(result)] { done(result); });
}

void FakeProcessRunner::runAsync(ProcessRequest request, std::shared_ptr<SerialQueue> queue,
                                 std::function<void(ProcessResult)> done) {
    ProcessResult result = run(request);
    queue->async([done = std::move(done), result = std::move(result)] { done(result); });
}

ProcessResult FakeProcessRunner::exited(int status, const QByteArray& standardOutput, const QByteArray& standardError) {
    ProcessResult result;
    result.exitStatus = status;
    result.standardOutput = standardOutput;
    result.standardError = standardError;
    return result;
}

} // namespace platform
