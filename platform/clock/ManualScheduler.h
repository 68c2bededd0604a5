#pragma once

#include "platform/clock/Scheduler.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace platform {

// The test clock. Time stands still until the test advances it; advancing runs everything that
// fell due, in due-time order (ties in submission order), on the calling thread, including work
// on serial queues (work a queue had not run when it went away never runs). Deterministic: no
// threads are ever started.
class ManualScheduler final : public Scheduler {
public:
    explicit ManualScheduler(WallTime wallStart = defaultWallStart());
    ~ManualScheduler() override;

    WallTime wallNow() const override;
    MonotonicTime monotonicNow() const override;

    void post(Task task) override;
    WorkItem postAfter(Duration delay, Task task) override;
    WorkItem repeating(Duration interval, Task task) override;
    std::shared_ptr<SerialQueue> makeSerialQueue(const QString& label) override;
    bool isMainQueue() const override;

    // Moves time forward by `by`, running all work that falls due on the way (work scheduled by
    // that work included, when it falls due within the window).
    void advance(Duration by);
    // Runs what is due now, without moving time. Returns the number of tasks run.
    std::size_t runUntilIdle();
    // Sets the wall clock alone (a user changing the date); monotonic time is unaffected.
    void setWallNow(WallTime wall);
    // Number of pending (not cancelled) tasks.
    std::size_t pendingCount() const;

    // 2026-01-05 09:00:00 UTC, a Monday.
    static WallTime defaultWallStart();

private:
    class ManualQueue;
    struct Entry {
        MonotonicTime due;
        std::uint64_t sequence;
        Task task;
        std::shared_ptr<std::atomic<bool>> cancelled;
        const ManualQueue* queue; // null for the main queue
    };

    void enqueue(MonotonicTime due, Task task, const std::shared_ptr<std::atomic<bool>>& cancelled,
                 const ManualQueue* queue);
    bool runNextDue(MonotonicTime limit);
    // A queue goes away: its work that has not run is dropped.
    void dropWorkOf(const ManualQueue* queue);

    mutable std::recursive_mutex mutex_;
    std::multimap<std::pair<MonotonicTime, std::uint64_t>, Entry> entries_;
    std::uint64_t nextSequence_ = 0;
    MonotonicTime monotonic_;
    Duration wallOffset_;
    const ManualQueue* runningQueue_ = nullptr;
    bool runningMain_ = false;
    // Seen by the queues, which may outlive the scheduler.
    const std::shared_ptr<void> alive_ = std::make_shared<int>(0);
};

} // namespace platform
