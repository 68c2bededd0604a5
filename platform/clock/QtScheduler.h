#pragma once

#include "platform/clock/Scheduler.h"

namespace platform {

// Production scheduler: the main queue is the Qt main thread's event loop, timers are QTimers
// there, and each serial queue has a worker thread of its own while it has work: the worker ends
// once the queue has been idle for `queueIdleTime`, and the next work starts another. Delayed work
// of a queue waits on a main-queue timer, so it needs the application's event loop, as every
// timer of the process does. Main-queue work still waiting when the application object goes never
// runs, and is released as it starts to go.
class QtScheduler final : public Scheduler {
public:
    // Long enough that a queue used every minute (the SMC queue's tick) keeps its worker, short
    // enough that one used every few minutes holds no thread in between.
    static constexpr Duration kQueueIdleTime = std::chrono::seconds(150);

    explicit QtScheduler(Duration queueIdleTime = kQueueIdleTime);

    WallTime wallNow() const override;
    MonotonicTime monotonicNow() const override;
    void post(Task task) override;
    WorkItem postAfter(Duration delay, Task task) override;
    WorkItem repeating(Duration interval, Task task) override;
    std::shared_ptr<SerialQueue> makeSerialQueue(const QString& label) override;
    bool isMainQueue() const override;

private:
    const Duration queueIdleTime_;
};

} // namespace platform
