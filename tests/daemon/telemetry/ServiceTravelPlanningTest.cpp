/*
 * Runs the service's travel planning from calendar to open charge window, with a calendar store,
 * preferences and a clock held in memory. A harvest reads the events, updates the engine's plans
 * and passes them on to the power schedule, and new plans and failed reads are written to the log
 * callback. The tests change the store between harvests to see which changes may cancel a plan.
 */
#include "BrenmoralixDaemon/telemetry/ServiceTravelPlanning.h"
#include "platform/calendar/MemoryEventStore.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using Status = TravelChargePlan::PlanStatus;

class ServiceTravelTest : public ::testing::Test {
protected:
    ServiceTravelTest() {
        platform::calendar::Event flight;
        flight.identifier = QStringLiteral("lisbon");
        flight.calendarIdentifier = QStringLiteral("home");
        flight.title = QStringLiteral("Flight to Lisbon");
        flight.start = scheduler.wallNow() + hours(3);
        flight.end = flight.start + hours(3);
        store->setEvents({flight});
        planning = std::make_unique<ServiceTravelPlanning>(scheduler, preferences, store,
                                                           [this](const QString& line) { log << line; });
    }
    // Charge is at 60 %, the time to full is 95 minutes and there are no charge samples; 120 and
    // 15 are the airport buffer and the cushion in minutes.
    TravelHarvestInputs inputs(bool precision) { return {TravelAutomationSettings{precision, 120, 15}, 60, 95, {}}; }

    platform::ManualScheduler scheduler;
    std::shared_ptr<platform::MemoryPreferences> preferences = std::make_shared<platform::MemoryPreferences>();
    std::shared_ptr<platform::calendar::MemoryEventStore> store =
        std::make_shared<platform::calendar::MemoryEventStore>();
    QStringList log;
    std::unique_ptr<ServiceTravelPlanning> planning;
};

// The first harvest, with precision travel off, must leave both the plans and the log empty; the
// later check for a single log line covers it as well.
TEST_F(ServiceTravelTest, PlansOnlyWithPrecisionTravelOnAndOpensTheWindowAtItsStart) {
    planning->reharvest(inputs(false));
    EXPECT_TRUE(planning->engine().plans().empty());
    planning->reharvest(inputs(true));
    ASSERT_EQ(planning->engine().plans().size(), 1u);
    EXPECT_EQ(log.filter(QStringLiteral("[TRAVEL] Plan for \"Flight to Lisbon\"")).size(), 1);
    planning->reharvest(inputs(true));
    EXPECT_EQ(log.size(), 1) << "an unchanged plan is not announced again";
    // 95 + 120 + 15 minutes before a departure in 3 hours: the window is open now.
    EXPECT_TRUE(planning->activeChargePlan().has_value());
    EXPECT_EQ(planning->powerSchedule().activePlans().size(), 1u);
    EXPECT_EQ(planning->calendarContext()->calendarOverrideLimit(), std::nullopt)
        << "the service holds no trigger rules";
}

TEST_F(ServiceTravelTest, AFailedReadKeepsThePlansAndAnEmptyCalendarCancelsThem) {
    planning->reharvest(inputs(true));
    store->setReadable(false);
    planning->reharvest(inputs(true));
    EXPECT_EQ(planning->engine().plans()[0].status, Status::active) << "mended: a failed read cancels nothing";
    EXPECT_EQ(log.filter(QStringLiteral("could not be read")).size(), 1);
    // Access is withdrawn before the store becomes readable again, and no harvest runs in between,
    // so the next one meets the denied access alone.
    store->setAuthorizationStatus(platform::calendar::AuthorizationStatus::denied);
    store->setReadable(true);
    planning->reharvest(inputs(true));
    EXPECT_EQ(planning->engine().plans()[0].status, Status::active) << "nor does a withdrawn access";

    // An empty answer counts as proof that the event is gone when the store is readable and access
    // is granted. The plan stays in the engine as cancelled but leaves the power schedule.
    store->setAuthorizationStatus(platform::calendar::AuthorizationStatus::fullAccess);
    store->setEvents({});
    planning->reharvest(inputs(true));
    EXPECT_EQ(planning->engine().plans()[0].status, Status::cancelled);
    EXPECT_FALSE(planning->activeChargePlan().has_value());
    EXPECT_TRUE(planning->powerSchedule().activePlans().empty());
}

} // namespace
