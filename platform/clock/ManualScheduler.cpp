/*
 * Runs scheduled work on a clock that moves only when told to. Posts, delayed work, repeats and
 * serial queues feed one map through enqueue, keyed by due time and then sequence number;
 * runNextDue takes entries from its front, and advance and runUntilIdle call it in a loop. An
 * entry's queue becomes runningQueue_ while its task runs, which is what isCurrent and isMainQueue
 * answer from. One recursive mutex guards this state and stays held during a task, so tasks may
 * call back into the scheduler.
 */
#include "platform/clock/ManualScheduler.h"

namespace platform {

// Stores no work itself: the queue's address marks its entries in the scheduler's map, and
// dropWorkOf finds them by it.
class ManualScheduler::ManualQueue final : public SerialQueue {
public:
    ManualQueue(ManualScheduler& owner, QString label)
        : owner_(owner), ownerAlive_(owner.alive_), label_(std::move(label)) {}

    // As a threaded queue: work still queued, or waiting for its time, never runs once it is gone.
    ~ManualQueue() override {
        // The scheduler's alive_ is its last member and so destroyed first: a queue released by a
        // task dying with the map finds it expired and leaves the map alone.
        if (!ownerAlive_.expired())
            owner_.dropWorkOf(this);
    }

    QString label() const override { return label_; }

    void async(Task task) override {
        owner_.enqueue(owner_.monotonicNow(), std::move(task), WorkItem::make().flag(), this);
    }

    WorkItem asyncAfter(Duration delay, Task task) override {
        WorkItem item = WorkItem::make();
        owner_.enqueue(owner_.monotonicNow() + std::max(delay, Duration::zero()), std::move(task), item.flag(), this);
        return item;
    }

    // Under the manual clock there is one thread, so a sync call simply runs the task as if on
    // this queue.
    void sync(Task task) override {
        std::lock_guard lock(owner_.mutex_);
        // Saved rather than reset to null, so nested sync calls each return to the queue that was
        // running before them.
        const ManualQueue* previous = owner_.runningQueue_;
        owner_.runningQueue_ = this;
        task();
        owner_.runningQueue_ = previous;
    }

    bool isCurrent() const override {
        std::lock_guard lock(owner_.mutex_);
        return owner_.runningQueue_ == this;
    }

private:
    ManualScheduler& owner_;
    const std::weak_ptr<void> ownerAlive_;
    QString label_;
};

// The wall clock is kept as an offset from monotonic time, which starts at one hour. With a wall
// start of 09:00 the offset stands for 08:00, and advancing 30 minutes reads 09:30. The offset's
// initializer reads monotonic_, which must stay declared before it.
ManualScheduler::ManualScheduler(WallTime wallStart)
    : monotonic_(MonotonicTime(std::chrono::hours(1))),
      wallOffset_(std::chrono::duration_cast<Duration>(wallStart.time_since_epoch()) -
                  std::chrono::duration_cast<Duration>(monotonic_.time_since_epoch())) {}

ManualScheduler::~ManualScheduler() = default;

WallTime ManualScheduler::defaultWallStart() {
    using namespace std::chrono;
    return WallTime(sys_days(year(2026) / January / 5) + hours(9));
}

WallTime ManualScheduler::wallNow() const {
    std::lock_guard lock(mutex_);
    return WallTime(std::chrono::duration_cast<WallTime::duration>(monotonic_.time_since_epoch() + wallOffset_));
}

MonotonicTime ManualScheduler::monotonicNow() const {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

void ManualScheduler::setWallNow(WallTime wall) {
    std::lock_guard lock(mutex_);
    wallOffset_ = std::chrono::duration_cast<Duration>(wall.time_since_epoch()) -
                  std::chrono::duration_cast<Duration>(monotonic_.time_since_epoch());
}

void ManualScheduler::post(Task task) {
    enqueue(monotonicNow(), std::move(task), WorkItem::make().flag(), nullptr);
}

WorkItem ManualScheduler::postAfter(Duration delay, Task task) {
    WorkItem item = WorkItem::make();
    enqueue(monotonicNow() + std::max(delay, Duration::zero()), std::move(task), item.flag(), nullptr);
    return item;
}

WorkItem ManualScheduler::repeating(Duration interval, Task task) {
    WorkItem item = WorkItem::make();
    auto flag = item.flag();
    auto shared = std::make_shared<Task>(std::move(task));
    // Each run schedules the next one a whole interval after the previous due time, so the
    // cadence never drifts however late a test advances.
    auto tick = std::make_shared<std::function<void(MonotonicTime)>>();
    // Weak, because a function holding itself strongly would never be freed; the queued entry's
    // closure keeps it alive between runs.
    std::weak_ptr<std::function<void(MonotonicTime)>> weakTick = tick;
    *tick = [this, interval, shared, flag, weakTick](MonotonicTime due) {
        const MonotonicTime next = due + interval;
        auto self = weakTick.lock();
        if (!self)
            return;
        // Queued before the task runs, with the same flag, so a task that cancels its own item
        // also stops this next run.
        enqueue(
            next, [self, next] { (*self)(next); }, flag, nullptr);
        (*shared)();
    };
    const MonotonicTime first = monotonicNow() + interval;
    enqueue(
        first, [tick, first] { (*tick)(first); }, flag, nullptr);
    return item;
}

std::shared_ptr<SerialQueue> ManualScheduler::makeSerialQueue(const QString& label) {
    return std::make_shared<ManualQueue>(*this, label);
}

bool ManualScheduler::isMainQueue() const {
    std::lock_guard lock(mutex_);
    return runningQueue_ == nullptr;
}

void ManualScheduler::enqueue(MonotonicTime due, Task task, const std::shared_ptr<std::atomic<bool>>& cancelled,
                              const ManualQueue* queue) {
    std::lock_guard lock(mutex_);
    const std::uint64_t sequence = nextSequence_++;
    entries_.emplace(std::make_pair(due, sequence), Entry{due, sequence, std::move(task), cancelled, queue});
}

void ManualScheduler::dropWorkOf(const ManualQueue* queue) {
    std::vector<Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.queue == queue) {
                dropped.push_back(std::move(it->second));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Released unlocked: what a dropped task holds may hand work to the scheduler as it goes.
    dropped.clear();
}

bool ManualScheduler::runNextDue(MonotonicTime limit) {
    // Declared ahead of the locks, so what the task holds is released only after this function has
    // let go of them.
    Entry entry;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.begin();
        // Cancelled entries are discarded here without moving the clock to their due time.
        while (it != entries_.end() && it->second.cancelled && it->second.cancelled->load())
            it = entries_.erase(it);
        if (it == entries_.end() || it->first.first > limit)
            return false;
        entry = std::move(it->second);
        entries_.erase(it);
        // Work already overdue must not turn the clock back.
        if (entry.due > monotonic_)
            monotonic_ = entry.due;
    }
    std::lock_guard lock(mutex_);
    const ManualQueue* previous = runningQueue_;
    runningQueue_ = entry.queue;
    entry.task();
    runningQueue_ = previous;
    return true;
}

// With tasks due in 3 s and 12 s, advancing 10 s runs the first with the clock at 3 s, then leaves
// it at 10 s with the second pending.
void ManualScheduler::advance(Duration by) {
    MonotonicTime target;
    {
        std::lock_guard lock(mutex_);
        target = monotonic_ + std::max(by, Duration::zero());
    }
    while (runNextDue(target)) {
    }
    std::lock_guard lock(mutex_);
    // A task that itself called advance may have moved the clock beyond this target already.
    if (monotonic_ < target)
        monotonic_ = target;
}

std::size_t ManualScheduler::runUntilIdle() {
    std::size_t count = 0;
    while (runNextDue(monotonicNow()))
        ++count;
    return count;
}

std::size_t ManualScheduler::pendingCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    // Cancelled entries stay in the map until they reach its front, so its size would count too
    // many.
    for (const auto& [key, entry] : entries_)
        if (!entry.cancelled || !entry.cancelled->load())
            ++count;
    return count;
}

} // namespace platform
