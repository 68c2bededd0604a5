/*
 * Tests how travel events become charge plans and how those plans age. Building picks one
 * candidate and works back from its departure to a charge start; reconciling compares the stored
 * plans with the calendar and marks them stale, cancelled or completed; the active plan is then
 * chosen by the clock. Plans are kept in the preferences, so the tests imitate a restart by
 * dropping the engine and keeping the preferences. Time moves by hand, which makes window openings
 * and expiry exact.
 */
#include "BrenmoralixDaemon/telemetry/TravelTimingEngine.h"
#include "core/contract/StoredRecordList.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"
#include "tests/core/services/LogCapture.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using platform::WallTime;
using Status = TravelChargePlan::PlanStatus;

TravelCandidate candidate(const char* id, const char* title, WallTime start, std::optional<QString> location = {},
                          std::optional<QString> notes = {}) {
    return TravelCandidate{QString::fromLatin1(id), QString::fromUtf8(title), location, notes, start, start + hours(2)};
}

// With these settings a plan needs 120 + 15 = 135 minutes on top of the charging time.
const TravelAutomationSettings kSettings{true, 120, 15};

class TravelEngineTest : public ::testing::Test {
protected:
    TravelEngineTest() : preferences_(std::make_shared<platform::MemoryPreferences>()) {}
    // Creates the engine on first use. Resetting engine_ makes the next call load a new one from
    // preferences_, which is how the tests restart it; a test that replaces preferences_ has to
    // reset the engine too, or the old one keeps the old store.
    TravelTimingEngine& engine() {
        if (!engine_)
            engine_ = std::make_unique<TravelTimingEngine>(scheduler_, preferences_);
        return *engine_;
    }
    WallTime now() const { return scheduler_.wallNow(); }
    // With the default 95 minutes to full, the window opens 95 + 135 = 230 minutes before
    // departure.
    std::optional<TravelChargePlan> build(const std::vector<TravelCandidate>& candidates, double soc = 60,
                                          qint64 timeToFull = 95, std::vector<SlopePoint> slope = {}) {
        return engine().buildPlan(candidates, kSettings, soc, timeToFull, slope);
    }

    platform::ManualScheduler scheduler_;
    std::shared_ptr<platform::MemoryPreferences> preferences_;
    std::unique_ptr<TravelTimingEngine> engine_;
};

TEST_F(TravelEngineTest, ChargeStartLeavesTheChargeTheAirportBufferAndTheCushionBeforeDeparture) {
    struct Case {
        const char* what;
        double startsInMinutes;
        double soc;
        qint64 timeToFull;
        std::vector<SlopePoint> slope;
        qint64 minutes;
        double chargeStartInMinutes; // from now
    };
    const WallTime t = now();
    // The samples rise from 50 to 60 in 20 minutes, half a point a minute, so the missing 40
    // points take 80 minutes and the start lies 80 + 135 = 215 minutes before departure. In the
    // second case 120 - 230 is negative, so the start is moved up to now. Without an estimate 180
    // minutes are assumed, 315 in all.
    const Case cases[] = {
        {"the system's time to full", 300, 60, 95, {}, 95, 300 - 230},
        {"a window already open starts now", 120, 60, 95, {}, 95, 0},
        {"from the charge samples: 40 points at 0.5 a minute",
         600,
         60,
         0,
         {{t - minutes(20), 50}, {t, 60}},
         80,
         600 - 215},
        {"no estimate: three hours", 600, 60, 0, {}, 180, 600 - 315},
    };
    for (const Case& c : cases) {
        // Both are replaced so that no plan for event "e" carries over from the previous case.
        engine_.reset();
        preferences_ = std::make_shared<platform::MemoryPreferences>();
        const auto departure = now() + duration_cast<seconds>(duration<double>(c.startsInMinutes * 60));
        const auto plan = build({candidate("e", "Flight to Lisbon", departure)}, c.soc, c.timeToFull, c.slope);
        ASSERT_TRUE(plan.has_value()) << c.what;
        EXPECT_EQ(plan->chargeDurationMinutes, c.minutes) << c.what;
        EXPECT_EQ(plan->targetChargeStartDate,
                  now() + duration_cast<seconds>(duration<double>(c.chargeStartInMinutes * 60)))
            << c.what;
        EXPECT_EQ(plan->targetWakeDate, plan->targetChargeStartDate);
        EXPECT_EQ(plan->departureDate, departure);
        EXPECT_EQ(plan->status, Status::active);
        EXPECT_EQ(plan->sourceFingerprint, TravelChargePlan::computeFingerprint(QStringLiteral("Flight to Lisbon"),
                                                                                std::nullopt, std::nullopt, departure));
    }
}

// Detail outweighs an earlier start: "b" begins an hour after "a" but wins through its notes. A
// keyword must stand as a word of its own, so the "gate" inside "Investigate" does not count,
// while the plural "Flights" does.
TEST_F(TravelEngineTest, ChoosesTheUpcomingTravelEventThatSaysTheMost) {
    const auto in = [&](int h) { return now() + hours(h); };
    struct Case {
        const char* what;
        std::vector<TravelCandidate> candidates;
        const char* chosen; // nullptr: none
    } cases[] = {
        {"location and notes beat location alone",
         {candidate("a", "Trip", in(5), QStringLiteral("BER")),
          candidate("b", "Trip", in(6), QStringLiteral("BER"), QStringLiteral("seat 3A"))},
         "b"},
        {"on equal detail the first",
         {candidate("a", "Trip", in(5), QStringLiteral("BER")), candidate("b", "Trip", in(6), QStringLiteral("LIS"))},
         "a"},
        {"a keyword in the notes, any case",
         {candidate("a", "Offsite", in(5), {}, QStringLiteral("HOTEL booked"))},
         "a"},
        {"no keyword anywhere", {candidate("a", "Dentist", in(5))}, nullptr},
        {"whole words only: investigate is no gate", {candidate("a", "Investigate outage", in(5))}, nullptr},
        {"a plural", {candidate("a", "Flights to Rome", in(5))}, "a"},
        {"an event that started a minute ago", {candidate("a", "Flight", now() - minutes(1))}, nullptr},
    };
    for (const Case& c : cases) {
        const auto plan = build(c.candidates);
        EXPECT_EQ(plan ? plan->eventIdentifier : QString(), c.chosen ? QString::fromLatin1(c.chosen) : QString())
            << c.what;
    }
}

TEST_F(TravelEngineTest, ReconcileFollowsTheCalendar) {
    const WallTime departure = now() + hours(5);
    const TravelCandidate flight = candidate("f", "Flight", departure, QStringLiteral("BER"));
    build({flight});
    // Builds a second plan and completes a copy of it. The copy is then written over the last
    // element and the list handed back, leaving the flight at index 0 and the final plan at index
    // 1.
    const TravelChargePlan done = [&] {
        TravelChargePlan p = *build({candidate("old", "Trip", now() + hours(1))});
        p.status = Status::completed;
        return p;
    }();
    std::vector<TravelChargePlan> plans = engine().plans();
    plans.back() = done;
    engine().setPlans(plans);

    LogCapture log;
    TravelCandidate moved = flight;
    // The location is part of the fingerprint, so changing it alone makes the plan stale although
    // title and departure are the same.
    moved.location = QStringLiteral("TXL");
    engine().reconcile({moved});
    EXPECT_EQ(engine().plans()[0].status, Status::stale);
    EXPECT_TRUE(log.contains(QStringLiteral("[TRAVEL] Plan stale (fingerprint mismatch): Flight")));
    EXPECT_EQ(build({moved})->status, Status::active) << "a fresh plan replaces the stale one";
    // The stale plan was removed and the fresh one appended, so the completed plan has moved to
    // index 0 and the flight to index 1. The checks below depend on that order.
    ASSERT_EQ(engine().plans().size(), 2u);

    // Without a coverage argument the harvest counts as complete, so a missing event is taken as
    // deleted.
    engine().reconcile({});
    EXPECT_EQ(engine().plans()[1].status, Status::cancelled);
    EXPECT_EQ(engine().plans()[0].status, Status::completed) << "a final plan is left alone";
    EXPECT_TRUE(log.contains(QStringLiteral("[TRAVEL] Plan cancelled (event deleted): Flight")));

    build({moved});
    // Six hours take the clock past the departure at five. The event is still listed, so the
    // passed departure is what completes the plan.
    scheduler_.advance(hours(6));
    engine().reconcile({moved});
    EXPECT_EQ(engine().plans().back().status, Status::completed) << "its event has begun";
}

// A harvest that could not read every calendar file says nothing about the events it did not list:
// their plans are kept, and completed once their departure has passed.
TEST_F(TravelEngineTest, APlanWhoseEventIsMissingFromAPartialHarvestIsKept) {
    const TravelCandidate flight = candidate("f", "Flight", now() + hours(5));
    build({flight});
    LogCapture log;
    engine().reconcile({}, TravelTimingEngine::Coverage::someFilesNotRead);
    EXPECT_EQ(engine().plans()[0].status, Status::active);
    EXPECT_TRUE(log.contains(QStringLiteral("[TRAVEL] Plan kept (its calendar file was not read): Flight")));
    EXPECT_FALSE(log.contains(QStringLiteral("cancelled")));

    // Once the departure at five hours has passed, the plan can be completed without its event
    // having been seen.
    scheduler_.advance(hours(6));
    engine().reconcile({}, TravelTimingEngine::Coverage::someFilesNotRead);
    EXPECT_EQ(engine().plans()[0].status, Status::completed);
}

// The late window opens at 240 - 230 = 10 minutes, the early one would have opened 50 minutes ago.
// After ten minutes both are open and the earlier departure still decides, although the late plan
// was stored first.
TEST_F(TravelEngineTest, OnlyAnOpenWindowMakesAPlanActiveNowTheEarliestDepartureFirst) {
    build({candidate("late", "Flight", now() + hours(4))}, 60, 95); // window opens at +0:10
    build({candidate("early", "Trip", now() + hours(3))}, 60, 95);  // window open now
    EXPECT_EQ(engine().activeChargePlan()->eventIdentifier, QStringLiteral("early"));
    scheduler_.advance(minutes(10));
    EXPECT_EQ(engine().activeChargePlan()->eventIdentifier, QStringLiteral("early"));
    engine().markCharging(*engine().activeChargePlan());
    EXPECT_EQ(engine().plans()[1].status, Status::charging);
    // An event stays claimed whether its plan is active or already charging.
    EXPECT_EQ(engine().claimedEventIDs(), (QSet<QString>{QStringLiteral("late"), QStringLiteral("early")}));
    // The clock now stands at 3:10, past the early departure at 3:00 and before the late one at
    // 4:00.
    scheduler_.advance(hours(3));
    EXPECT_EQ(engine().activeChargePlan()->eventIdentifier, QStringLiteral("late"))
        << "a charging plan whose departure has passed is never returned";

    TravelChargePlan unknown = engine().plans()[0];
    unknown.eventIdentifier = QStringLiteral("nobody");
    const auto before = engine().plans();
    // A plan is found by its event identifier, so a copy carrying an unknown one changes nothing
    // even though its other fields match a stored plan.
    engine().markCharging(unknown);
    EXPECT_EQ(engine().plans()[0].status, before[0].status);
    scheduler_.advance(hours(2));
    EXPECT_FALSE(engine().activeChargePlan().has_value());
}

TEST_F(TravelEngineTest, PlansSurviveARestartAndFinalOnesAreDroppedAfter30Days) {
    build({candidate("a", "Flight", now() + hours(3))});
    engine_.reset();
    ASSERT_EQ(engine().plans().size(), 1u);
    scheduler_.advance(hours(4));
    // An hour before the new now is the same departure as at first, so the fingerprint still
    // matches and the plan is completed rather than stale.
    engine().reconcile({candidate("a", "Flight", now() - hours(1))});
    EXPECT_EQ(engine().plans()[0].status, Status::completed);
    scheduler_.advance(hours(24 * 29));
    // At 29 days the completed plan is kept, and the missing event does not turn it into a
    // cancelled one. Two days later it is past the 30-day limit and this same call removes it.
    engine().reconcile({});
    EXPECT_EQ(engine().plans().size(), 1u);
    scheduler_.advance(hours(24 * 2));
    engine().reconcile({});
    EXPECT_TRUE(engine().plans().empty()) << "the stored list does not grow without end";
}

TEST_F(TravelEngineTest, AStoredListLosesOnlyItsBadElements) {
    build({candidate("a", "Flight", now() + hours(3))});
    const QByteArray good = *preferences_->bytesValue(TravelTimingEngine::kPlansKey);
    // Strips the brackets of the stored JSON array, leaving its single element for use in a new
    // array.
    const QByteArray element = good.mid(1, good.size() - 2);
    // The second element has a status that does not exist and is dropped by itself. The element is
    // copied first because replace() changes the bytes in place.
    preferences_->setBytes(TravelTimingEngine::kPlansKey,
                           "[" + element + "," + QByteArray(element).replace("\"active\"", "\"lost\"") + "]");
    engine_.reset();
    EXPECT_EQ(engine().plans().size(), 1u);

    preferences_->setBytes(TravelTimingEngine::kPlansKey, "garbage");
    engine_.reset();
    EXPECT_TRUE(engine().plans().empty());
    // Saving this plan overwrites the key, so the unreadable bytes must by then have been set
    // aside under the suffixed key.
    build({candidate("a", "Flight", now() + hours(3))});
    EXPECT_EQ(preferences_->bytesValue(TravelTimingEngine::kPlansKey + contract::kUnreadableSuffix),
              QByteArray("garbage"));
}

} // namespace
