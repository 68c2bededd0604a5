#include "platform/clock/QtScheduler.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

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
