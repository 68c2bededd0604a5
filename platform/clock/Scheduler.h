#pragma once

#include "platform/clock/BootClock.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace platform {

using Duration = std::chrono::nanoseconds;
// Wall time: only for dates that are stored or shown.
using WallTime = std::chrono::system_clock::time_point;
// Monotonic time: for every interval, cooldown, rate window and time-out. It counts time spent
// asleep, so intervals measured in wall time by the user's eye do not stretch across a suspend.
using MonotonicTime = BootClock::time_point;
using Task = std::function<void()>;

// A handle on scheduled work. Cancelling is safe from any thread and idempotent; work that has
// not started by then never runs. Dropping the handle does NOT cancel the work.
class WorkItem {
public:
    WorkItem() = default;
    explicit WorkItem(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}

    void cancel() {
        if (cancelled_)
            cancelled_->store(true);
    }
    bool isCancelled() const { return !cancelled_ || cancelled_->load(); }
    bool isValid() const { return cancelled_ != nullptr; }

    // The flag that scheduled work checks before it runs.
    const std::shared_ptr<std::atomic<bool>>& flag() const { return cancelled_; }
    static WorkItem make() { return WorkItem(std::make_shared<std::atomic<bool>>(false)); }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// A named serial queue ("app.brenmoralix.smc"): work runs one item at a time, in the order it was
// submitted (for delayed work, in due-time order), never on the main queue (a `MainQueueStrand`
// excepted).
//
// When the last reference to a queue the scheduler made goes, the work it is running finishes
// first (unless that work let go of the queue) and the work still queued never runs. An owner that
// holds its queue alone, and whose work reaches it by reference rather than keeping it, thus has
// no work of its own run after it; work that keeps its owner alive keeps the queue, and its
// thread, going past it.
class SerialQueue {
public:
    virtual ~SerialQueue() = default;
    virtual QString label() const = 0;
    virtual void async(Task task) = 0;
    virtual WorkItem asyncAfter(Duration delay, Task task) = 0;
    // Runs the task on the queue and waits for it. Runs inline when already on this queue. A queue
    // whose threads can wait for one another answers this itself; the others take this one.
    virtual void sync(Task task);
    virtual bool isCurrent() const = 0;
};

// Every "now", timer, delayed job and queue of the process goes through this interface, so that
// tests can drive time with the manual clock.
class Scheduler {
public:
    virtual ~Scheduler() = default;

    virtual WallTime wallNow() const = 0;
    virtual MonotonicTime monotonicNow() const = 0;

    // Work on the main queue (the Qt main thread in production).
    virtual void post(Task task) = 0;
    virtual WorkItem postAfter(Duration delay, Task task) = 0;
    // Runs `task` every `interval` on the main queue until the returned item is cancelled.
    virtual WorkItem repeating(Duration interval, Task task) = 0;

    virtual std::shared_ptr<SerialQueue> makeSerialQueue(const QString& label) = 0;

    // True when the caller runs on the main queue.
    virtual bool isMainQueue() const = 0;

    // The scheduler of the process: the Qt one unless a test installed another.
    static Scheduler& shared();
    // Installs `scheduler` as the shared one (tests); pass nullptr to restore the default.
    static void setShared(Scheduler* scheduler);
};

// A serial queue whose work runs on the main queue: it costs no thread, and what it hands to the
// main queue costs no wake-up of another thread. Only for short, bounded work whose results go to
// the main queue anyway; work that may wait long belongs on a queue of its own.
class MainQueueStrand final : public SerialQueue {
public:
    MainQueueStrand(Scheduler& scheduler, QString label) : scheduler_(scheduler), label_(std::move(label)) {}
    QString label() const override { return label_; }
    void async(Task task) override { scheduler_.post(std::move(task)); }
    WorkItem asyncAfter(Duration delay, Task task) override { return scheduler_.postAfter(delay, std::move(task)); }
    bool isCurrent() const override { return scheduler_.isMainQueue(); }

private:
    Scheduler& scheduler_;
    const QString label_;
};

// Seconds as a Duration, for readable call sites: `seconds(1.5)`.
constexpr Duration seconds(double s) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}
constexpr Duration milliseconds(std::int64_t ms) {
    return std::chrono::milliseconds(ms);
}

} // namespace platform
