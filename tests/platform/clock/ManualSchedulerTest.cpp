/*
 * These tests drive a scheduler whose time moves when a test calls advance, so delays of minutes
 * are checked without waiting. Each test builds its own clock, submits work that records into
 * captured locals, advances, then compares what ran. The main queue and the serial queues made
 * from the clock share that one timeline. Tasks capture locals by reference, so those locals must
 * outlive the advance that runs them.
 */
#include "platform/clock/ManualScheduler.h"

#include <gtest/gtest.h>

#include <string>

using platform::ManualScheduler;
using platform::milliseconds;
using platform::seconds;

TEST(ManualScheduler, RunsDueWorkInDueTimeOrderThenSubmissionOrder) {
    ManualScheduler clock;
    std::string order;
    clock.postAfter(seconds(2), [&] { order += "c"; });
    clock.postAfter(seconds(1), [&] { order += "a"; });
    clock.postAfter(seconds(1), [&] { order += "b"; });
    clock.post([&] { order += "0"; });

    // Stops one millisecond short of the first delay; "0" was submitted last but was due at once.
    clock.advance(milliseconds(999));
    EXPECT_EQ(order, "0");
    // 999 + 1 ms lands exactly on the due time, which counts as due.
    clock.advance(milliseconds(1));
    EXPECT_EQ(order, "0ab");
    clock.advance(seconds(5));
    EXPECT_EQ(order, "0abc");
}

TEST(ManualScheduler, TimeSeenByATaskIsItsDueTime) {
    ManualScheduler clock;
    const auto start = clock.monotonicNow();
    platform::Duration seen{};
    clock.postAfter(seconds(3), [&] { seen = clock.monotonicNow() - start; });
    clock.advance(seconds(10));
    // The task reads 3 s although the same advance goes on to 10 s: the clock halts at each due
    // time on the way.
    EXPECT_EQ(seen, seconds(3));
    EXPECT_EQ(clock.monotonicNow() - start, seconds(10));
}

TEST(ManualScheduler, CancelledWorkNeverRunsEvenWhenCancelledByEarlierWork) {
    ManualScheduler clock;
    int runs = 0;
    auto later = clock.postAfter(seconds(2), [&] { ++runs; });
    // Runs at 1 s and cancels work due at 2 s, inside the same advance.
    clock.postAfter(seconds(1), [&] { later.cancel(); });
    auto cancelledNow = clock.postAfter(seconds(1), [&] { ++runs; });
    cancelledNow.cancel();
    clock.advance(seconds(5));
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST(ManualScheduler, WorkScheduledWhileAdvancingRunsWhenItFallsDueInTheWindow) {
    ManualScheduler clock;
    std::string order;
    clock.postAfter(seconds(1), [&] {
        order += "a";
        // Due times count from the running task: 1 + 1 = 2 s falls inside the 3 s window, while 1
        // + 10 = 11 s does not.
        clock.postAfter(seconds(1), [&] { order += "b"; });
        clock.postAfter(seconds(10), [&] { order += "x"; });
    });
    clock.advance(seconds(3));
    EXPECT_EQ(order, "ab");
}

TEST(ManualScheduler, RepeatingKeepsItsCadenceUntilCancelled) {
    ManualScheduler clock;
    int ticks = 0;
    auto timer = clock.repeating(seconds(60), [&] { ++ticks; });
    clock.advance(seconds(59));
    EXPECT_EQ(ticks, 0);
    clock.advance(seconds(1));
    EXPECT_EQ(ticks, 1);
    clock.advance(seconds(600)); // one long jump still runs every tick
    // 60 + 600 = 660 s elapsed, and 660 / 60 = 11 ticks.
    EXPECT_EQ(ticks, 11);
    timer.cancel();
    clock.advance(seconds(600));
    EXPECT_EQ(ticks, 11);
}

TEST(ManualScheduler, SerialQueuesShareTheOneTimelineAndKnowWhenTheyAreCurrent) {
    ManualScheduler clock;
    auto smc = clock.makeSerialQueue(QStringLiteral("app.brenmoralix.smc"));
    std::string order;
    bool wasCurrent = false;
    // Both flags start at the opposite of the expected value, so a task that never ran would fail
    // the checks.
    bool wasMain = true;
    smc->asyncAfter(seconds(1), [&] {
        order += "q1";
        wasCurrent = smc->isCurrent();
        wasMain = clock.isMainQueue();
    });
    clock.postAfter(milliseconds(500), [&] { order += "m"; });
    smc->async([&] { order += "q0"; });
    clock.advance(seconds(1));
    EXPECT_EQ(order, "q0mq1");
    EXPECT_TRUE(wasCurrent);
    EXPECT_FALSE(wasMain);
    EXPECT_FALSE(smc->isCurrent());
    EXPECT_EQ(smc->label(), QStringLiteral("app.brenmoralix.smc"));
}

// As with a threaded queue, work a queue had not run when it went away never runs; the main
// queue's and another queue's work still does.
TEST(ManualScheduler, WorkLeftWhenTheQueueGoesAwayNeverRuns) {
    ManualScheduler clock;
    std::string order;
    auto other = clock.makeSerialQueue(QStringLiteral("other"));
    {
        // The inner scope ends this queue before time advances, while the other queue outlives it.
        auto queue = clock.makeSerialQueue(QStringLiteral("q"));
        queue->async([&] { order += "x"; });
        queue->asyncAfter(seconds(1), [&] { order += "y"; });
        clock.post([&] { order += "m"; });
        other->async([&] { order += "o"; });
    }
    // Goes past the 1 s delay, so "y" is missing because its queue is gone, not because it was not
    // yet due.
    clock.advance(seconds(2));
    EXPECT_EQ(order, "mo");
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST(ManualScheduler, SyncRunsInlineAsTheQueue) {
    ManualScheduler clock;
    auto queue = clock.makeSerialQueue(QStringLiteral("q"));
    bool current = false;
    // No advance follows: sync has run the task by the time it returns.
    queue->sync([&] { current = queue->isCurrent(); });
    EXPECT_TRUE(current);
}

TEST(ManualScheduler, WallClockFollowsMonotonicAndCanBeSetApart) {
    ManualScheduler clock;
    const auto wall0 = clock.wallNow();
    const auto mono0 = clock.monotonicNow();
    clock.advance(seconds(90));
    EXPECT_EQ(clock.wallNow() - wall0, std::chrono::seconds(90));
    clock.setWallNow(wall0); // the user sets the date back
    EXPECT_EQ(clock.wallNow(), wall0);
    // Setting the wall clock back leaves the monotonic 90 s untouched.
    EXPECT_EQ(clock.monotonicNow() - mono0, seconds(90));
}
