#pragma once

#include "platform/process/ProcessRunner.h"

#include <mutex>

namespace platform {

// A runner for tests of code that runs tools: it records each request and answers from a handler
// (by default: exit status 0, no output) without starting anything. runAsync delivers on the given
// queue without a thread, so a manual scheduler runs the callback.
class FakeProcessRunner final : public ProcessRunner {
public:
    using Handler = std::function<ProcessResult(const ProcessRequest&)>;

    void setHandler(Handler handler);
    std::vector<ProcessRequest> requests() const;
    void clearRequests();

    ProcessResult run(const ProcessRequest& request) override;
    void runAsync(ProcessRequest request, Scheduler& scheduler, std::function<void(ProcessResult)> done) override;
    void runAsync(ProcessRequest request, std::shared_ptr<SerialQueue> queue,
                  std::function<void(ProcessResult)> done) override;

    // A result with the given exit status and output, as a handler returns it.
    static ProcessResult exited(int status, const QByteArray& standardOutput = {},
                                const QByteArray& standardError = {});

private:
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<ProcessRequest> requests_;
};

} // namespace platform
