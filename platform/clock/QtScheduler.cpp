#include "platform/clock/QtScheduler.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace platform {
namespace {

QObject* mainContext() {
    return QCoreApplication::instance();
}

void onMain(Task task) {
    QObject* context = mainContext();
    if (!context)
        return; // no application object: the process is shutting down
    QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
}

int toTimerMs(Duration d) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(d, Duration::zero())).count();
    return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
}

// The kernel keeps 15 bytes of a thread's name: the label without the common prefix, cut to fit.
QByteArray threadName(const QString& label) {
    QString name = label;
    name.remove(QStringLiteral("app.brenmoralix."));
    return name.toUtf8().left(15);
}

// The queue's state lives apart from the queue object and is shared with its worker thread, so the
// last reference to a queue may be dropped by one of its own tasks: the worker then finishes with
// state that is still alive and ends by itself.
class ThreadQueue final : public SerialQueue {
public:
    explicit ThreadQueue(QString label) : label_(std::move(label)), state_(std::make_shared<State>()) {
        worker_ = std::thread([state = state_, name = threadName(label_)] {
            // Named after its queue, so that a look at the process's threads says whose is which.
            pthread_setname_np(pthread_self(), name.constData());
            run(*state);
        });
    }

    ~ThreadQueue() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping = true;
        }
        state_->wake.notify_all();
        if (std::this_thread::get_id() == worker_.get_id())
            worker_.detach(); // released by its own task; the worker ends after that task returns
        else
            worker_.join();
    }

    QString label() const override { return label_; }

    void async(Task task) override { enqueue(BootClock::now(), std::move(task), nullptr); }

    WorkItem asyncAfter(Duration delay, Task task) override {
        WorkItem item = WorkItem::make();
        enqueue(BootClock::now() + std::max(delay, Duration::zero()), std::move(task), item.flag());
        return item;
    }

    bool isCurrent() const override { return std::this_thread::get_id() == worker_.get_id(); }

private:
    struct Entry {
        Task task;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::map<std::pair<MonotonicTime, std::uint64_t>, Entry> entries;
        std::uint64_t sequence = 0;
        bool stopping = false;
    };

    void enqueue(MonotonicTime due, Task task, std::shared_ptr<std::atomic<bool>> cancelled) {
        {
            std::lock_guard lock(state_->mutex);
            state_->entries.emplace(std::make_pair(due, state_->sequence++),
                                    Entry{std::move(task), std::move(cancelled)});
        }
        state_->wake.notify_one();
    }

    static void run(State& state) {
        std::unique_lock lock(state.mutex);
        while (!state.stopping) {
            if (state.entries.empty()) {
                state.wake.wait(lock);
                continue;
            }
            auto it = state.entries.begin();
            if (it->first.first > BootClock::now()) {
                state.wake.wait_until(lock, it->first.first);
                continue;
            }
            Entry entry = std::move(it->second);
            state.entries.erase(it);
            if (entry.cancelled && entry.cancelled->load())
                continue;
            lock.unlock();
            entry.task();
            entry = {};
            lock.lock();
        }
        // Work still queued when the queue goes away never runs; release it outside the lock.
        auto dropped = std::move(state.entries);
        lock.unlock();
    }

    const QString label_;
    std::shared_ptr<State> state_;
    std::thread worker_;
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
    auto flag = item.flag();
    const int ms = toTimerMs(delay);
    onMain([ms, flag, task = std::move(task)]() mutable {
        QTimer::singleShot(ms, Qt::PreciseTimer, mainContext(), [flag, task = std::move(task)] {
            if (!flag->load())
                task();
        });
    });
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

std::shared_ptr<SerialQueue> QtScheduler::makeSerialQueue(const QString& label) {
    return std::make_shared<ThreadQueue>(label);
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
