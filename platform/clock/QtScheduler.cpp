#include "platform/clock/QtScheduler.h"

#include "platform/clock/IdleStack.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace platform {
namespace {

QObject* mainContext() {
    return QCoreApplication::instance();
}

// The application object whose going releases the main-queue work it never ran.
std::atomic<QObject*> g_releaseOnExitFor{nullptr};

// Main-queue work still waiting when the application object goes never runs. Left to Qt, it would
// be deleted with the main thread's list of posted events locked, and a closure whose captures post
// an event as they go (a socket handed to deleteLater, a queued call) would wait for that lock
// forever: the process would hang in its exit, after a quit or a SIGTERM. It is released here, as
// the application object starts to go and posting is still safe. What that release posts to the
// main queue registers this again, and Qt runs routines added meanwhile before it goes on.
void releaseUnrunMainWork() {
    g_releaseOnExitFor = nullptr;
    if (QCoreApplication* application = QCoreApplication::instance())
        QCoreApplication::removePostedEvents(application, QEvent::MetaCall);
}

void onMain(Task task) {
    QObject* context = mainContext();
    if (!context)
        return; // no application object: the process is shutting down
    if (g_releaseOnExitFor.load(std::memory_order_relaxed) != context &&
        g_releaseOnExitFor.exchange(context) != context)
        qAddPostRoutine(releaseUnrunMainWork);
    QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
}

int toTimerMs(Duration d) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(d, Duration::zero())).count();
    return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
}

// Runs the task on the main thread once the clock reaches due, unless it was cancelled by then. The
// time is fixed by the caller, so the hop to the main thread does not lengthen the wait.
void onMainAt(MonotonicTime due, std::shared_ptr<std::atomic<bool>> cancelled, Task task) {
    onMain([due, cancelled = std::move(cancelled), task = std::move(task)]() mutable {
        QTimer::singleShot(toTimerMs(due - BootClock::now()), Qt::PreciseTimer, mainContext(),
                           [cancelled = std::move(cancelled), task = std::move(task)]() mutable {
                               if (!cancelled->load())
                                   task();
                           });
    });
}

// The kernel keeps 15 bytes of a thread's name: the label without the common prefix, cut to fit.
QByteArray threadName(const QString& label) {
    QString name = label;
    name.remove(QStringLiteral("app.brenmoralix."));
    return name.toUtf8().left(15);
}

// A serial queue that holds a thread only while it has work. Its worker starts when work is handed
// to it and ends once the queue has had nothing to do for the scheduler's idle time, so a queue
// used now and then costs no thread between uses, and one used every minute keeps its thread
// rather than starting one each time. Delayed work waits on a timer of the main queue, which hands
// it over when due: no thread sleeps until then.
//
// The queue's state lives apart from the queue object and is shared with its worker, so the last
// reference to a queue may be dropped by one of its own tasks: the worker then finishes with state
// that is still alive and ends by itself.
class ThreadQueue final : public SerialQueue {
public:
    ThreadQueue(QString label, Duration idleTime)
        : label_(std::move(label)), state_(std::make_shared<State>(threadName(label_), idleTime)) {}

    ~ThreadQueue() override {
        std::deque<Entry> dropped;
        std::shared_ptr<Worker> worker;
        {
            std::unique_lock lock(state_->mutex);
            state_->stopping = true;
            state_->wake.notify_all();
            // Released by its own task, the worker ends after that task returns; otherwise no task
            // of this queue runs once it is gone.
            if (tRunning != state_.get()) {
                state_->ended.wait(lock, [this] { return !state_->working; });
                worker = std::move(state_->worker);
            }
            dropped = std::move(state_->ready);
        }
        // Its last steps as well: no thread of this queue is left running into what its owner takes
        // down next (the application object, at quit).
        if (worker)
            worker->join();
    }

    QString label() const override { return label_; }

    void async(Task task) override { hand(state_, Entry{std::move(task), nullptr}); }

    WorkItem asyncAfter(Duration delay, Task task) override {
        WorkItem item = WorkItem::make();
        if (delay <= Duration::zero()) {
            hand(state_, Entry{std::move(task), item.flag()});
            return item;
        }
        // Due, the task joins this queue's work, still cancellable until it runs.
        onMainAt(BootClock::now() + delay, item.flag(),
                 [state = std::weak_ptr<State>(state_), flag = item.flag(), task = std::move(task)]() mutable {
                     if (const auto alive = state.lock())
                         hand(alive, Entry{std::move(task), flag});
                 });
        return item;
    }

    bool isCurrent() const override { return tRunning == state_.get(); }

private:
    struct Entry {
        Task task;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    struct Worker;

    struct State {
        State(QByteArray threadName, Duration idle) : name(std::move(threadName)), idleTime(idle) {}
        const QByteArray name;
        const Duration idleTime;
        std::mutex mutex;
        std::condition_variable wake;  // work has come, or the queue goes away
        std::condition_variable ended; // the worker has ended
        std::deque<Entry> ready;
        bool working = false; // a worker has started and not ended
        bool stopping = false;
        std::shared_ptr<Worker> worker; // the latest one, joined when the queue goes
    };

    // The queue whose worker is the calling thread, if any.
    static inline thread_local const State* tRunning = nullptr;

    static void hand(const std::shared_ptr<State>& state, Entry entry) {
        std::unique_lock lock(state->mutex);
        if (state->stopping)
            return; // the queue is going away: its work never runs (released once unlocked)
        state->ready.push_back(std::move(entry));
        if (state->working) {
            lock.unlock();
            state->wake.notify_one();
            return;
        }
        startWorker(state);
    }

    // A worker's thread, joined on the main queue once it has ended, so that the C library frees
    // its stack at once instead of keeping it for a thread that may never come (the service sets
    // its cache of stacks to none). Not joined, it is let go: the process is shutting down.
    struct Worker {
        std::thread thread;
        std::mutex joining;
        // Waits for the thread to end unless called on it: once, by whichever of the main queue and
        // the queue's destructor comes first.
        void join() {
            std::lock_guard lock(joining);
            if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
                thread.join();
        }
        ~Worker() {
            if (thread.joinable())
                thread.detach();
        }
    };

    // Called by a worker as it ends, as the last thing it does with its queue.
    static void reapOnMain(std::shared_ptr<Worker> worker) {
        onMain([worker = std::move(worker)] {
            worker->join(); // it has nothing left to run but its return
        });
    }

    // With the state's mutex held.
    static void startWorker(const std::shared_ptr<State>& state) {
        try {
            auto worker = std::make_shared<Worker>();
            // The worker takes the state's mutex first thing, so it sees its own handle set.
            worker->thread = std::thread([state, worker] {
                run(*state);
                reapOnMain(worker);
            });
            state->working = true;
            state->worker = std::move(worker);
        } catch (const std::system_error&) {
            // Out of threads for now: the work stays queued, and the queue tries again in a second
            // if nothing else hands it work before.
            onMain([weak = std::weak_ptr<State>(state)] {
                QTimer::singleShot(1000, mainContext(), [weak] {
                    const auto alive = weak.lock();
                    if (!alive)
                        return;
                    std::lock_guard lock(alive->mutex);
                    if (!alive->working && !alive->stopping && !alive->ready.empty())
                        startWorker(alive);
                });
            });
        }
    }

    static void run(State& state) {
        // Named after its queue, so that a look at the process's threads says whose is which.
        pthread_setname_np(pthread_self(), state.name.constData());
        tRunning = &state;
        // A queue that works every few seconds (the battery reader) keeps its stack between tasks
        // rather than giving it back and faulting it in again at each one.
        IdleStackRelease idleStack;
        const auto hasWork = [&state] { return state.stopping || !state.ready.empty(); };
        std::unique_lock lock(state.mutex);
        while (!state.stopping) {
            if (!state.ready.empty()) {
                Entry entry = std::move(state.ready.front());
                state.ready.pop_front();
                lock.unlock();
                if (!entry.cancelled || !entry.cancelled->load())
                    entry.task();
                entry = {}; // what the task holds is released outside the lock, on the queue
                idleStack.worked(IdleStackRelease::Clock::now());
                lock.lock();
                continue;
            }
            const auto idleUntil = IdleStackRelease::Clock::now() + state.idleTime;
            bool more = false;
            for (;;) {
                lock.unlock();
                const auto releaseAt = idleStack.beforeBlocking(IdleStackRelease::Clock::now());
                lock.lock();
                more = state.wake.wait_until(lock, std::min(releaseAt, idleUntil), hasWork);
                if (more || IdleStackRelease::Clock::now() >= idleUntil)
                    break;
            }
            if (!more) {
                // Idle for long enough: end, in the same hold of the lock that found nothing to
                // do, so that work handed over from now on starts a new worker.
                state.working = false;
                tRunning = nullptr;
                return;
            }
        }
        // Work still queued when the queue goes away never runs; release it outside the lock.
        auto dropped = std::move(state.ready);
        lock.unlock();
        dropped.clear();
        lock.lock();
        state.working = false;
        tRunning = nullptr;
        lock.unlock();
        state.ended.notify_all();
    }

    const QString label_;
    std::shared_ptr<State> state_;
};

} // namespace

WallTime QtScheduler::wallNow() const {
    return std::chrono::system_clock::now();
}

MonotonicTime QtScheduler::monotonicNow() const {
    return BootClock::now();
}

void QtScheduler::post(Task task) {
    onMain(std::move(task));
}

WorkItem QtScheduler::postAfter(Duration delay, Task task) {
    WorkItem item = WorkItem::make();
    onMainAt(BootClock::now() + delay, item.flag(), std::move(task));
    return item;
}

WorkItem QtScheduler::repeating(Duration interval, Task task) {
    WorkItem item = WorkItem::make();
    auto flag = item.flag();
    const int ms = std::max(1, toTimerMs(interval));
    onMain([ms, flag, task = std::move(task)]() mutable {
        auto* timer = new QTimer(mainContext());
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(ms);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, flag, task = std::move(task)] {
            if (flag->load()) {
                timer->stop();
                timer->deleteLater();
                return;
            }
            task();
        });
        timer->start();
    });
    return item;
}

QtScheduler::QtScheduler(Duration queueIdleTime) : queueIdleTime_(queueIdleTime) {}

std::shared_ptr<SerialQueue> QtScheduler::makeSerialQueue(const QString& label) {
    return std::make_shared<ThreadQueue>(label, queueIdleTime_);
}

bool QtScheduler::isMainQueue() const {
    QObject* context = mainContext();
    return context && QThread::currentThread() == context->thread();
}

void SerialQueue::sync(Task task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    async([&task, &done] {
        task();
        done.set_value();
    });
    future.wait();
}

namespace {
std::atomic<Scheduler*> g_override{nullptr};
}

Scheduler& Scheduler::shared() {
    if (Scheduler* s = g_override.load())
        return *s;
    static QtScheduler qtScheduler;
    return qtScheduler;
}

void Scheduler::setShared(Scheduler* scheduler) {
    g_override.store(scheduler);
}

} // namespace platform
