/*
 * Exercises the spacing of client commands and the thinning of read logs on a manually advanced
 * clock, so that intervals of up to 30 minutes pass without waiting. A passed check opens a window
 * for that method; a refused one leaves the window where it was. The caller can give a window back
 * with forgetCall when the command itself is refused, and retryAfter tells how much of it remains,
 * which the service text turns into a message. Reads go through rateLimitRead, which spaces them
 * by one second per method and trims its table as it grows.
 */
#include "BrenmoralixDaemon/service/ClientRateLimits.h"
#include "BrenmoralixDaemon/log/ServiceText.h"
#include "platform/clock/ManualScheduler.h"

#include <gtest/gtest.h>

namespace {

using platform::seconds;

struct SpacingCase {
    const char* method;
    // Seconds that must pass between two accepted calls of the method.
    double interval;
};

// Runs the spacing test once per command, each with its own clock and limits.
class CommandSpacing : public ::testing::TestWithParam<SpacingCase> {};

TEST_P(CommandSpacing, RefusesWithinTheIntervalAndPassesAtIt) {
    platform::ManualScheduler scheduler;
    ClientRateLimits limits(scheduler);
    const QString method = QString::fromLatin1(GetParam().method);
    const double interval = GetParam().interval;

    EXPECT_TRUE(limits.checkRateLimit(method));
    // For an interval of 5 this stops at 4.9 s, just inside the window; the next step reaches 5 s,
    // where the call must pass.
    scheduler.advance(seconds(interval - 0.1));
    EXPECT_FALSE(limits.checkRateLimit(method));
    // The refused call did not move the window.
    scheduler.advance(seconds(0.1));
    EXPECT_TRUE(limits.checkRateLimit(method));
    // The call that just passed opened a new window, so an immediate repeat is refused.
    EXPECT_FALSE(limits.checkRateLimit(method));
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandSpacing,
                         ::testing::Values(SpacingCase{"toggleCharging", 5}, SpacingCase{"startDischargeMode", 10},
                                           SpacingCase{"startSailingMode", 5}, SpacingCase{"cancelSailingMode", 5},
                                           SpacingCase{"startCalibration", 1800}, SpacingCase{"probeSMCConnection", 1},
                                           SpacingCase{"readNativeChargeLimit", 1},
                                           SpacingCase{"checkOptimizedBatteryCharging", 1}));

TEST(ClientRateLimits, MethodsWithoutALimitAlwaysPassAndMethodsDoNotShareWindows) {
    platform::ManualScheduler scheduler;
    ClientRateLimits limits(scheduler);
    // The clock stands still here, so a method with any interval would fail in the second round.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limits.checkRateLimit(QStringLiteral("cancelDischargeMode")));
        EXPECT_TRUE(limits.checkRateLimit(QStringLiteral("cancelCalibration")));
    }
    EXPECT_TRUE(limits.checkRateLimit(QStringLiteral("startSailingMode")));
    // Both commands have a 5 s interval; a shared window would refuse this one.
    EXPECT_TRUE(limits.checkRateLimit(QStringLiteral("cancelSailingMode")));
}

TEST(ClientRateLimits, ARefusedCommandGivesItsWindowBack) {
    platform::ManualScheduler scheduler;
    ClientRateLimits limits(scheduler);
    const QString start = QStringLiteral("startDischargeMode");
    EXPECT_TRUE(limits.checkRateLimit(start));
    // Longer than the 10 s interval, so the second call passes on its own merits and opens the
    // window that is then given back.
    scheduler.advance(seconds(12));
    EXPECT_TRUE(limits.checkRateLimit(start));
    limits.forgetCall(start); // refused: out of range
    scheduler.advance(seconds(1));
    // At 13 s, one second after the forgotten call. Had its window stayed, the method would be
    // refused until 22 s.
    EXPECT_TRUE(limits.checkRateLimit(start));
    // A call carried out spaces the next one as before.
    EXPECT_FALSE(limits.checkRateLimit(start));
}

// A refusal says when the caller may try again.
TEST(ClientRateLimits, ARefusalSaysWhenToTryAgain) {
    platform::ManualScheduler scheduler;
    ClientRateLimits limits(scheduler);
    const QString start = QStringLiteral("startDischargeMode");
    // Asking before any call gives zero and opens no window, as the check that follows still
    // passes.
    EXPECT_EQ(limits.retryAfter(start), platform::Duration::zero());
    ASSERT_TRUE(limits.checkRateLimit(start));
    scheduler.advance(seconds(2.5));
    EXPECT_EQ(limits.retryAfter(start), seconds(7.5));
    // Waits are rounded up: 7.5 s reads as 8 s, 1799 s as 30 min, and 0.2 s as 1 s rather than 0.
    // Calibration has its own wording.
    EXPECT_EQ(service_text::rateLimited(start, limits.retryAfter(start)),
              QStringLiteral("Rate limited — try again in 8 s"));
    EXPECT_EQ(service_text::rateLimited(QStringLiteral("startCalibration"), seconds(1799)),
              QStringLiteral("Rate limited — calibration started too recently; try again in 30 min"));
    EXPECT_EQ(service_text::rateLimited(start, seconds(0.2)), QStringLiteral("Rate limited — try again in 1 s"));
    // Brings the total to 10 s, the full interval, so nothing is left to wait.
    scheduler.advance(seconds(7.5));
    EXPECT_EQ(limits.retryAfter(start), platform::Duration::zero());
    EXPECT_EQ(limits.retryAfter(QStringLiteral("cancelDischargeMode")), platform::Duration::zero());
}

TEST(ClientRateLimits, ReadLogIsThinnedToOncePerSecondPerMethod) {
    platform::ManualScheduler scheduler;
    ClientRateLimits limits(scheduler);
    EXPECT_TRUE(limits.rateLimitRead(QStringLiteral("getAnalyticsHistory")));
    scheduler.advance(seconds(0.5));
    EXPECT_FALSE(limits.rateLimitRead(QStringLiteral("getAnalyticsHistory")));
    EXPECT_TRUE(limits.rateLimitRead(QStringLiteral("other")));
    scheduler.advance(seconds(0.5));
    // One second after the first read. The refused read at 0.5 s did not restart the window, or
    // this would have to wait until 1.5 s.
    EXPECT_TRUE(limits.rateLimitRead(QStringLiteral("getAnalyticsHistory")));
}

TEST(ClientRateLimits, ReadTableIsTrimmedOnceItGrowsPastFiftyEntries) {
    platform::ManualScheduler scheduler;
    ClientRateLimits limits(scheduler);
    EXPECT_TRUE(limits.rateLimitRead(QStringLiteral("old")));
    scheduler.advance(seconds(0.2));
    EXPECT_FALSE(limits.rateLimitRead(QStringLiteral("old")));
    scheduler.advance(seconds(10));
    // Together with "old" these make 51 entries, one past the size at which trimming starts. The
    // refusal of "m0" afterwards shows that trimming keeps entries whose second is still running.
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(limits.rateLimitRead(QStringLiteral("m%1").arg(i)));
    // "old" was trimmed away but would pass anyway; a recent one is still held.
    EXPECT_FALSE(limits.rateLimitRead(QStringLiteral("m0")));
    EXPECT_TRUE(limits.rateLimitRead(QStringLiteral("old")));
}

} // namespace
