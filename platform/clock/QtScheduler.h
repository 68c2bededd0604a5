#pragma once

#include "platform/clock/Scheduler.h"

namespace platform {

// Production scheduler: the main queue is the Qt main thread's event loop, timers are QTimers
// there, and each serial queue owns one worker thread.
class QtScheduler final : public Scheduler {
public:
    WallTime wallNow() const override;
    MonotonicTime monotonicNow() const override;
    void post(Task task) override;
    WorkItem postAfter(Duration delay, Task task) override;
    WorkItem repeating(Duration interval, Task task) override;
    std::shared_ptr<SerialQueue> makeSerialQueue(const QString& label) override;
    bool isMainQueue() const override;
};

} // namespace platform
