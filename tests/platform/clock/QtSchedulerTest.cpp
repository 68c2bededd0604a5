#include "platform/clock/QtScheduler.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <ctime>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

using platform::QtScheduler;

namespace {

// Runs the Qt event loop until `done` or the time-out.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Whether a thread of this process has the given name (a queue's worker is named after it).
bool threadNamed(const char* name) {
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            return true;
    }
    return false;
}

std::string currentThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

std::chrono::nanoseconds kernelClock(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

} // namespace

TEST(QtScheduler, SerialQueueRunsInSubmissionOrderOffTheMainThread) {
    QtScheduler scheduler;
    auto queue = scheduler.makeSerialQueue(QStringLiteral("app.brenmoralix.test"));
    std::mutex mutex;
    std::vector<int> seen;
    std::atomic<bool> offMain{true};
    for (int i = 0; i < 200; ++i)
        queue->async([&, i] {
            if (scheduler.isMainQueue())
                offMain = false;
            std::lock_guard lock(mutex);
            seen.push_back(i);
        });
    queue->sync([] {});
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(seen[i], i);
    EXPECT_TRUE(offMain);
}

TEST(QtScheduler, DelayedQueueWorkRunsInDueOrderAndCanBeCancelled) {
    QtScheduler scheduler;
    auto queue = scheduler.makeSerialQueue(QStringLiteral("q"));
    std::mutex mutex;
    std::string order;
    auto append = [&](const char* s) {
        std::lock_guard lock(mutex);
        order += s;
    };
    queue->asyncAfter(platform::milliseconds(60), [&] { append("b"); });
    auto cancelled = queue->asyncAfter(platform::milliseconds(30), [&] { append("x"); });
    queue->asyncAfter(platform::milliseconds(20), [&] { append("a"); });
    cancelled.cancel();
    ASSERT_TRUE(spinUntil([&] {
        std::lock_guard lock(mutex);
        return order.size() >= 2;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, "ab");
}

TEST(QtScheduler, MainQueueWorkAndTimersRunOnTheMainThread) {
    QtScheduler scheduler;
    bool posted = false;
    bool delayedOnMain = false;
    int ticks = 0;
    scheduler.post([&] { posted = scheduler.isMainQueue(); });
    scheduler.postAfter(platform::milliseconds(20), [&] { delayedOnMain = scheduler.isMainQueue(); });
    auto timer = scheduler.repeating(platform::milliseconds(5), [&] { ++ticks; });
    ASSERT_TRUE(spinUntil([&] { return posted && delayedOnMain && ticks >= 3; }));
    timer.cancel();
    const int atCancel = ticks;
    spinUntil([] { return false; }, 50);
    EXPECT_LE(ticks, atCancel + 1); // at most one tick already in flight
}

TEST(QtScheduler, SyncFromTheQueueItselfDoesNotDeadlock) {
    QtScheduler scheduler;
    auto queue = scheduler.makeSerialQueue(QStringLiteral("q"));
    bool inner = false;
    queue->sync([&] { queue->sync([&] { inner = true; }); });
    EXPECT_TRUE(inner);
}

TEST(QtScheduler, AQueueReleasedByItsOwnTaskFinishesSafely) {
    QtScheduler scheduler;
    std::atomic<bool> ran{false};
    std::promise<void> released;
    auto done = released.get_future();
    {
        auto queue = scheduler.makeSerialQueue(QStringLiteral("q"));
        // The task holds the last reference once the test lets go of its own.
        queue->async([queue = std::shared_ptr<platform::SerialQueue>(queue), &ran, &released]() mutable {
            ran = true;
            queue.reset();
            released.set_value();
        });
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(ran);
}

// An idle queue holds no thread: its worker, named after it, starts with the work, ends once the
// queue has been idle for the scheduler's idle time, and another starts with the next work.
TEST(QtScheduler, AQueueHoldsAThreadOnlyWhileItHasWork) {
    QtScheduler scheduler(platform::milliseconds(50));
    auto queue = scheduler.makeSerialQueue(QStringLiteral("app.brenmoralix.lifetime"));
    EXPECT_FALSE(threadNamed("lifetime"));
    EXPECT_FALSE(queue->isCurrent());
    for (int round = 0; round < 2; ++round) {
        std::string name;
        bool current = false;
        queue->sync([&] {
            name = currentThreadName();
            current = queue->isCurrent();
        });
        EXPECT_EQ(name, "lifetime");
        EXPECT_TRUE(current);
        EXPECT_TRUE(spinUntil([] { return !threadNamed("lifetime"); }, 20000)) << "the idle worker did not end";
    }
}

// A queue taken down is done with its worker when the destructor returns, the worker's last step
// included: handing its thread to the main queue to be joined. Nothing of it is left to race what
// its owner takes down next (the application object, at quit).
TEST(QtScheduler, AQueueTakenDownIsDoneWithItsWorker) {
    struct CountCalls final : QObject {
        int calls = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            calls += event->type() == QEvent::MetaCall;
            return false;
        }
    } application;
    QCoreApplication::instance()->installEventFilter(&application);
    QtScheduler scheduler;
    for (int round = 0; round < 20; ++round) {
        QCoreApplication::sendPostedEvents();
        application.calls = 0;
        auto queue = scheduler.makeSerialQueue(QStringLiteral("app.brenmoralix.gone"));
        queue->sync([] {});
        queue.reset();
        QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
        ASSERT_GE(application.calls, 1) << "round " << round;
    }
    QCoreApplication::instance()->removeEventFilter(&application);
}

// Delayed work waits on a main-queue timer: no thread exists for the queue until the work is due,
// and then it runs on the queue's own worker, not before its time.
TEST(QtScheduler, DelayedQueueWorkNeedsNoThreadWhileItWaits) {
    QtScheduler scheduler;
    auto queue = scheduler.makeSerialQueue(QStringLiteral("app.brenmoralix.later"));
    const auto due = scheduler.monotonicNow() + platform::milliseconds(300);
    std::atomic<bool> ran{false};
    std::atomic<bool> onTime{false};
    std::string name;
    queue->asyncAfter(platform::milliseconds(300), [&] {
        onTime = scheduler.monotonicNow() >= due;
        name = currentThreadName();
        ran = true;
    });
    bool threadBeforeDue = false;
    ASSERT_TRUE(spinUntil(
        [&] {
            if (scheduler.monotonicNow() < due && threadNamed("later"))
                threadBeforeDue = true;
            return ran.load();
        },
        20000));
    EXPECT_FALSE(threadBeforeDue);
    EXPECT_TRUE(onTime);
    EXPECT_EQ(name, "later");
}

// Work still queued, or still waiting for its time, when the queue goes away never runs.
TEST(QtScheduler, WorkLeftWhenTheQueueGoesAwayNeverRuns) {
    QtScheduler scheduler;
    std::atomic<bool> lateRan{false};
    std::atomic<bool> delayedRan{false};
    std::promise<void> go;
    auto started = go.get_future();
    std::promise<void> released;
    auto leftReleased = released.get_future();
    {
        auto queue = scheduler.makeSerialQueue(QStringLiteral("q"));
        queue->asyncAfter(platform::milliseconds(20), [&] { delayedRan = true; });
        // The first task drops the last reference with the second one queued behind it; the
        // second's closure is released unrun, which its guard reports.
        auto guard = std::shared_ptr<void>(nullptr, [&released](void*) { released.set_value(); });
        queue->async([queue = std::shared_ptr<platform::SerialQueue>(queue), &started]() mutable {
            started.wait();
            queue.reset();
        });
        queue->async([guard = std::move(guard), &lateRan] { lateRan = true; });
    }
    go.set_value();
    ASSERT_EQ(leftReleased.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    bool later = false;
    scheduler.postAfter(platform::milliseconds(60), [&] { later = true; });
    ASSERT_TRUE(spinUntil([&] { return later; }));
    EXPECT_FALSE(lateRan);
    EXPECT_FALSE(delayedRan);
}

// Main-queue work that never ran when the application object goes is let go of as it goes, even
// work whose closure posts an event as it is released (a socket handed to deleteLater): the
// process then exits rather than hang in the application's destructor. Run in a child of its own,
// whose application object goes when the test returns.
TEST(QtScheduler, WorkLeftOnTheMainQueueAtExitIsReleasedWithoutHanging) {
    if (qEnvironmentVariableIsSet("BRX_TEST_EXIT_WITH_MAIN_WORK")) {
        // The first closure, released, posts the second; that one, released, posts an event.
        static QtScheduler scheduler;
        auto postsAnEvent = std::shared_ptr<void>(nullptr, [](void*) {
            (new QObject)->deleteLater();
            std::fputs("released at exit\n", stderr);
        });
        auto postsWork = std::shared_ptr<void>(nullptr, [postsAnEvent = std::move(postsAnEvent)](void*) mutable {
            scheduler.post([postsAnEvent = std::move(postsAnEvent)] { std::fputs("ran at exit\n", stderr); });
        });
        scheduler.post([postsWork = std::move(postsWork)] { std::fputs("ran at exit\n", stderr); });
        return;
    }
    QProcess child;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("BRX_TEST_EXIT_WITH_MAIN_WORK"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(
        QCoreApplication::applicationFilePath(),
        QStringList{QStringLiteral("--gtest_filter=QtScheduler.WorkLeftOnTheMainQueueAtExitIsReleasedWithoutHanging")});
    const bool exited = child.waitForFinished(60000);
    if (!exited) {
        child.kill();
        child.waitForFinished();
    }
    const QString output = QString::fromLocal8Bit(child.readAll());
    ASSERT_TRUE(exited) << "the child hung at exit:\n" << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("released at exit"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("ran at exit"))) << output.toStdString();
}

// A laptop that slept a day since boot, made with a time namespace whose boot clock runs a day
// ahead of the monotonic one: the scheduler's monotonic time must include the day, so that
// cooldowns and rate windows end while the machine sleeps.
TEST(QtScheduler, MonotonicTimeCountsTimeSpentAsleep) {
    constexpr auto day = std::chrono::hours(24);
    if (qEnvironmentVariableIsSet("BRX_TEST_SLEPT_A_DAY")) {
        ASSERT_GT(kernelClock(CLOCK_BOOTTIME) - kernelClock(CLOCK_MONOTONIC), day - std::chrono::minutes(1));
        QtScheduler scheduler;
        const auto before = kernelClock(CLOCK_BOOTTIME);
        const auto now = scheduler.monotonicNow().time_since_epoch();
        const auto after = kernelClock(CLOCK_BOOTTIME);
        EXPECT_LE(before, now);
        EXPECT_LE(now, after);
        return;
    }
    const QStringList namespaceArgs{QStringLiteral("-rT"), QStringLiteral("--boottime"), QStringLiteral("86400")};
    if (QProcess::execute(QStringLiteral("unshare"), namespaceArgs + QStringList{QStringLiteral("true")}) != 0)
        GTEST_SKIP() << "this machine allows no time namespace";
    QProcess child;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("BRX_TEST_SLEPT_A_DAY"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("unshare"),
                namespaceArgs +
                    QStringList{QCoreApplication::applicationFilePath(),
                                QStringLiteral("--gtest_filter=QtScheduler.MonotonicTimeCountsTimeSpentAsleep")});
    ASSERT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
}
