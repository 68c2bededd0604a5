#include "platform/clock/QtScheduler.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <gtest/gtest.h>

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
