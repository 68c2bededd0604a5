/*
 * Checks when calendar requests come due, on a clock that moves only when a test advances it. A
 * request's date is read in the zone given to PendingRequests, here an hour ahead of UTC, and the
 * callback records the identifiers that fired. The last test checks that LoggingNotificationCenter
 * holds triggered requests in the same way.
 */
#include "platform/notifications/PendingRequests.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/notifications/LoggingNotificationCenter.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::notifications;
using namespace std::chrono_literals;

namespace {

// A fixed offset keeps the tests free of any time-zone database.
const QTimeZone kUtcPlusOne(3600);

Request reminderAt(const QString& identifier, CalendarTrigger trigger) {
    Request request;
    request.identifier = identifier;
    request.content.title = QStringLiteral("Reminder");
    request.trigger = trigger;
    return request;
}

// The manual clock starts on 2026-01-05 09:00 UTC, 10:00 at UTC+1.
class PendingRequestsTest : public ::testing::Test {
protected:
    ManualScheduler scheduler;
    QStringList fired;
    // Declared last because it uses the scheduler and its callback writes to fired, so both must
    // exist before it and outlive it.
    PendingRequests pending{scheduler, kUtcPlusOne, [this](const Request& r) { fired << r.identifier; }};
};

TEST_F(PendingRequestsTest, FiresOnceWhenTheLocalDateIsReached) {
    pending.add(reminderAt(QStringLiteral("r"), {2026, 3, 5, 10, 0}));

    // From 5 January to 5 March is 26 + 28 + 5 = 59 days at the same hour, so this stops one
    // minute short.
    scheduler.advance(std::chrono::hours(24 * 59) - 1min);
    EXPECT_TRUE(fired.isEmpty());
    EXPECT_EQ(pending.list().size(), 1);

    scheduler.advance(1min);
    EXPECT_EQ(fired, QStringList{QStringLiteral("r")});
    EXPECT_TRUE(pending.list().isEmpty());
    scheduler.advance(std::chrono::hours(48));
    EXPECT_EQ(fired.size(), 1);
}

TEST_F(PendingRequestsTest, FollowsAWallClockChange) {
    pending.add(reminderAt(QStringLiteral("r"), {2026, 1, 5, 12, 0}));
    // The user moves the clock two hours forward; the request fires within the hour.
    scheduler.setWallNow(scheduler.wallNow() + 2h);
    // The local time is now 12:00, so the request is already due. A timer set once for the
    // original two hours would miss this check.
    scheduler.advance(1h);
    EXPECT_EQ(fired, QStringList{QStringLiteral("r")});
}

TEST_F(PendingRequestsTest, ReplacedAndRemovedRequestsDoNotFire) {
    pending.add(reminderAt(QStringLiteral("r"), {2026, 1, 5, 11, 0}));
    pending.add(reminderAt(QStringLiteral("r"), {2026, 1, 5, 12, 0}));
    pending.add(reminderAt(QStringLiteral("gone"), {2026, 1, 5, 11, 0}));
    pending.remove({QStringLiteral("gone")});
    ASSERT_EQ(pending.list().size(), 1);

    // Now 11:30 local time: past the replaced date of 11:00, short of the new one at 12:00.
    scheduler.advance(90min);
    EXPECT_TRUE(fired.isEmpty());
    scheduler.advance(1h);
    EXPECT_EQ(fired, QStringList{QStringLiteral("r")});
}

TEST_F(PendingRequestsTest, DateInThePastStaysPendingAndNeverFires) {
    pending.add(reminderAt(QStringLiteral("old"), {2025, 11, 1, 9, 30}));
    // Long enough to pass 1 November 2026, so the date is not taken as a yearly one either.
    scheduler.advance(std::chrono::hours(24 * 400));
    EXPECT_TRUE(fired.isEmpty());
    EXPECT_EQ(pending.list().size(), 1);
}

TEST(LoggingNotificationCenterTest, GrantsAndKeepsTriggeredRequestsPending) {
    ManualScheduler scheduler;
    LoggingNotificationCenter center(scheduler, kUtcPlusOne);
    bool granted = false;
    center.requestAuthorization([&](bool g, const QString&) { granted = g; });
    EXPECT_TRUE(granted);
    EXPECT_EQ(center.authorizationStatus(), AuthorizationStatus::Authorized);

    // The starting text shows that the callback ran, since success clears it.
    QString error = QStringLiteral("unset");
    center.add(reminderAt(QStringLiteral("r"), {2026, 1, 6, 10, 0}), [&](const QString& e) { error = e; });
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(center.pendingRequests().size(), 1);
    center.removePendingRequests({QStringLiteral("r")});
    EXPECT_TRUE(center.pendingRequests().isEmpty());
}

} // namespace
