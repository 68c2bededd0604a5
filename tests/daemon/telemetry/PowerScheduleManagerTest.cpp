/*
 * Exercises the in-memory list of travel charge plans and the next wake time derived from it.
 * Plans enter one at a time, as a whole list or through a reconcile that filters by status, and
 * the event identifier is what tells them apart. The wake time is compared with the manual clock,
 * so it can vanish without any change to the list.
 */
#include "BrenmoralixDaemon/telemetry/PowerScheduleManager.h"
#include "platform/clock/ManualScheduler.h"
#include "tests/core/services/LogCapture.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using Status = TravelChargePlan::PlanStatus;

TravelChargePlan plan(const char* event, platform::WallTime wake, Status status = Status::active) {
    TravelChargePlan p;
    p.eventIdentifier = QString::fromLatin1(event);
    p.eventTitle = QStringLiteral("Trip ") + p.eventIdentifier;
    p.targetWakeDate = wake;
    p.targetChargeStartDate = wake;
    p.departureDate = wake + hours(3);
    p.status = status;
    return p;
}

TEST(PowerScheduleManagerTest, KeepsOnePlanPerEventAndAnswersTheNextWake) {
    platform::ManualScheduler scheduler;
    PowerScheduleManager manager(scheduler);
    const auto now = scheduler.wallNow();

    manager.schedule(plan("a", now + hours(5)));
    manager.schedule(plan("a", now + hours(4)));
    ASSERT_EQ(manager.activePlans().size(), 1u);
    EXPECT_EQ(manager.activePlans()[0].targetWakeDate, now + hours(4)) << "the second plan of the event stays";

    LogCapture log;
    manager.cancel(QStringLiteral("missing"));
    EXPECT_EQ(manager.activePlans().size(), 1u);
    EXPECT_TRUE(log.contains(QStringLiteral("[POWER] Plan cancelled: missing")));

    // The answer is the earliest wake still ahead, whatever the order of the list: 2 hours wins
    // over 9, and a wake an hour ago is passed over.
    struct Case {
        std::vector<TravelChargePlan> plans;
        std::optional<platform::WallTime> wake;
    } cases[] = {
        {{plan("past", now - hours(1)), plan("soon", now + hours(2))}, now + hours(2)},
        {{plan("late", now + hours(9)), plan("early", now + hours(2)), plan("tie", now + hours(2))}, now + hours(2)},
        {{plan("past", now - hours(1))}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        manager.setActivePlans(c.plans);
        EXPECT_EQ(manager.pendingWakeDate(), c.wake);
    }

    // Just the active plan is taken over; the charging and the completed one are left out even
    // though their wake times are still ahead.
    manager.reconcile({plan("kept", now + hours(1)), plan("charging", now + hours(1), Status::charging),
                       plan("done", now + hours(1), Status::completed)});
    ASSERT_EQ(manager.activePlans().size(), 1u);
    EXPECT_EQ(manager.activePlans()[0].eventIdentifier, QStringLiteral("kept"));
    scheduler.advance(hours(2));
    EXPECT_EQ(manager.pendingWakeDate(), std::nullopt) << "the wake is behind us";
}

} // namespace
