/*
 * Checks which notices and history samples come out of the notice engine, and how it sets the
 * shown charging state. Many tests hand it a before and an after reading directly through
 * `adopt()`; one sends whole records through the fleet, so that the model makes the comparison
 * itself. Posted notices and samples land in two vectors of the fixture, and since the engine
 * remembers what it has already announced, the steps within a test build on one another and can't
 * be reordered. Time moves only when a test moves the manual clock. The last test needs no model
 * and checks how registry properties become health, temperature and cycle count.
 */
#include "core/model/ModelNoticeEngine.h"
#include "core/model/BatteryModel.h"

#include "ModelFakes.h"

#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

using namespace modeltest;
using platform::seconds;

namespace {

// Answers for the smart battery class alone, so code that asked for another class would get
// nothing. Leaving `properties` unset stands for a Mac whose battery can't be read.
class FakeRegistry final : public platform::power::BatteryRegistry {
public:
    std::optional<QVariantMap> properties;
    std::optional<QVariantMap> copyProperties(const QString& serviceClass) override {
        return serviceClass == platform::power::kSmartBatteryClass ? properties : std::nullopt;
    }
};

struct Posted {
    QString title, body, identifier;
};

class ModelNoticesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These figures give the health and temperature the sample test expects: 4500 / 5000 is 90
        // %, and 3031 / 10 - 273.15 is 29.95 degrees.
        registry->properties = QVariantMap{{QStringLiteral("DesignCapacity"), 5000},
                                           {QStringLiteral("AppleRawMaxCapacity"), 4500},
                                           {QStringLiteral("Temperature"), 3031},
                                           {QStringLiteral("CycleCount"), 120}};
        // The engine is built before the model because the model receives it as a collaborator.
        // Its outlets capture `this` and write to the fixture's vectors, so the engine must not
        // post after those are gone.
        engine = std::make_shared<ModelNoticeEngine>(
            clock, registry,
            ModelNoticeOutlets{[this](const QString& t, const QString& b, const QString& i) {
                                   posted.push_back({t, b, i});
                               },
                               [this](const KXHistorySnapshot& sample) { samples.push_back(sample); }});
        auto ownedReader = std::make_unique<FakeBatteryReader>();
        // The plain pointer is taken before ownership moves into the model below. It is good for
        // as long as that model lives.
        reader = ownedReader.get();
        BatteryModelCollaborators collaborators;
        collaborators.scheduler = &clock;
        collaborators.preferences = std::make_shared<platform::MemoryPreferences>();
        collaborators.notices = engine;
        model = std::make_unique<BatteryModel>(std::make_unique<FakeDaemonClient>(), std::move(ownedReader),
                                               std::move(collaborators));
    }

    // A followed Mac's reading without limits of its own, so this Mac's settings stand in.
    struct Reading {
        double percentage;
        ChargingState chargingState;
        std::optional<QString> powerSource;
        CalibrationPhase calibrationPhase;
        // Lets a test write a reading as a short brace list. Any field not copied here keeps its
        // default, which is how the limits stay unset and the model's own settings (80, with a
        // band of 2) apply.
        operator FollowedReading() const {
            FollowedReading reading;
            reading.percentage = percentage;
            reading.chargingState = chargingState;
            reading.powerSource = powerSource;
            reading.calibrationPhase = calibrationPhase;
            return reading;
        }
    };
    // The followed Mac's state moved from `before` to these readings.
    void adopt(Reading before, double percentage, ChargingState charging,
               CalibrationPhase phase = CalibrationPhase::idle, const QString& source = QStringLiteral("AC")) {
        // Goes straight to the engine, past the fleet, so no baseline has to be set first: each
        // call states its own `before`. What carries over between calls is the engine's memory of
        // earlier notices, not the reading.
        engine->checkNotificationTriggers(*model, before, Reading{percentage, charging, source, phase});
    }
    QStringList titles() const {
        QStringList all;
        for (const Posted& p : posted)
            all.append(p.title);
        return all;
    }
    // Selecting another device is what turns "your device" into "your remote device" in the texts
    // and lets the low battery notices through.
    void follow() { model->fleet()->setSelectedDeviceID(QStringLiteral("mac-2")); }

    // Members are destroyed from the last to the first, so the model goes first, and the vectors
    // and the clock outlive both it and the engine.
    platform::ManualScheduler clock;
    std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
    std::shared_ptr<ModelNoticeEngine> engine;
    std::vector<Posted> posted;
    std::vector<KXHistorySnapshot> samples;
    FakeBatteryReader* reader = nullptr;
    std::unique_ptr<BatteryModel> model;
};

using CS = ChargingState;
using CP = CalibrationPhase;

TEST_F(ModelNoticesTest, CalibrationNoticesFollowThePhaseAndThePlugInPoint) {
    // The plug-in point is 10: going from 11 to 10 crosses it, while the next step, 10 to 9,
    // starts at the point already and adds nothing.
    adopt({11, CS::idle, {}, CP::dischargingToLow}, 10, CS::idle, CP::dischargingToLow);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].body, QStringLiteral("Battery is at 10%. Plug in the charger."));
    EXPECT_EQ(posted[0].identifier, QStringLiteral("cal_drain_done_remote"));
    adopt({10, CS::idle, {}, CP::dischargingToLow}, 9, CS::idle, CP::dischargingToLow);
    EXPECT_EQ(posted.size(), 1u) << "once per crossing";
    // The charge stays at 8 and only the phase changes. Looking for a crossing alone would miss
    // this, so entering the discharge phase at or below the point has to count as well.
    adopt({8, CS::idle, {}, CP::idle}, 8, CS::idle, CP::dischargingToLow);
    EXPECT_EQ(posted.size(), 2u) << "entering the phase below the point";

    posted.clear();
    // The charge and charging state are held still, so a notice here could come from the phase
    // change alone. These three phases are entered silently, unlike the two that follow.
    for (const CP phase : {CP::chargingToFullFirst, CP::restingAtFull, CP::idle})
        adopt({50, CS::idle, {}, CP::dischargingToLow}, 50, CS::idle, phase);
    EXPECT_TRUE(posted.empty());
    adopt({50, CS::idle, {}, CP::dischargingToLow}, 50, CS::charging, CP::chargingToFullSecond);
    adopt({50, CS::idle, {}, CP::restingAtFull}, 50, CS::idle, CP::completed);
    EXPECT_EQ(titles(),
              (QStringList{QStringLiteral("Calibration: Charging Phase"), QStringLiteral("Calibration Complete")}));
}

TEST_F(ModelNoticesTest, LimitReachedOnceUntilResumedOrFallenBelowTheBand) {
    // The charge stopped at 79, short of the limit of 80 but inside its band of 2, and that
    // already counts as reached.
    adopt({78, CS::charging, {}, CP::idle}, 79, CS::idle);
    EXPECT_EQ(titles(), QStringList{QStringLiteral("Charge Limit Reached")});
    EXPECT_EQ(posted[0].body, QStringLiteral("Battery protected at target. Your device is now running on AC."));
    adopt({79, CS::charging, {}, CP::idle}, 80, CS::idle);
    EXPECT_EQ(posted.size(), 1u) << "latched";
    // Charging again at 78.5 does two things: it posts its own notice, and it clears the latch, so
    // the stop at 79 that follows is announced as the third.
    adopt({80, CS::idle, {}, CP::idle}, 78.5, CS::charging);
    EXPECT_EQ(titles().last(), QStringLiteral("Charging Resumed"));
    adopt({78, CS::charging, {}, CP::idle}, 79, CS::idle);
    EXPECT_EQ(posted.size(), 3u);
    // 80 - (2 + 5) is 73, so 72.9 lies just below the point that re-arms the notice. Nothing is
    // posted for the fall itself: the count goes from 3 to 4 only with the next stop.
    adopt({79, CS::idle, {}, CP::idle}, 72.9, CS::idle);
    adopt({72.9, CS::charging, {}, CP::idle}, 79.5, CS::idle);
    EXPECT_EQ(posted.size(), 4u) << "a fall below 80 - (2 + 5) re-arms it without a notice";

    posted.clear();
    model->settings()->setNotifyOnLimit(false);
    // Falls well below 73 first, so that the silence at the next stop comes from the setting and
    // not from a latch left over from the steps above.
    adopt({80, CS::idle, {}, CP::idle}, 70, CS::idle);
    adopt({78, CS::charging, {}, CP::idle}, 79, CS::idle);
    EXPECT_TRUE(posted.empty());
}

TEST_F(ModelNoticesTest, PowerSourceNamesTheDevice) {
    // The other tests pass an empty old source, which is why their readings, all on "AC", raise no
    // power notice. Here both sides are known and differ.
    adopt({50, CS::idle, QStringLiteral("AC"), CP::idle}, 50, CS::idle, CP::idle, QStringLiteral("Battery"));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].body, QStringLiteral("Your device is now on Battery."));
    follow();
    adopt({50, CS::idle, QStringLiteral("Battery"), CP::idle}, 50, CS::idle, CP::idle, QStringLiteral("AC"));
    EXPECT_EQ(posted.back().body, QStringLiteral("Your remote device is now on AC."));
    adopt({50, CS::idle, std::nullopt, CP::idle}, 50, CS::idle, CP::idle, QStringLiteral("Battery"));
    EXPECT_EQ(posted.size(), 2u) << "no old source, no notice";
}

TEST_F(ModelNoticesTest, LowBatteryOncePerBucketAndApproachingOnceUntilWellAbove) {
    // The very same step is repeated after `follow()`, so the selected device is the one
    // difference between silence and a notice.
    adopt({21, CS::idle, {}, CP::idle}, 19.4, CS::idle);
    EXPECT_TRUE(posted.empty()) << "only about a followed Mac";
    follow();
    adopt({21, CS::idle, {}, CP::idle}, 19.4, CS::idle);
    ASSERT_EQ(posted.size(), 1u);
    // The identifiers fit rounding the charge down to a multiple of five: 19.4 and 18 both give 15
    // and share one notice, while 14.9 gives 10 and raises a new one.
    EXPECT_EQ(posted[0].identifier, QStringLiteral("low_battery_15"));
    EXPECT_EQ(posted[0].title, QStringLiteral("Remote Mac Battery Low"));
    adopt({19.4, CS::idle, {}, CP::idle}, 18, CS::idle);
    EXPECT_EQ(posted.size(), 1u) << "same bucket";
    adopt({18, CS::idle, {}, CP::idle}, 14.9, CS::idle);
    EXPECT_EQ(posted.back().identifier, QStringLiteral("low_battery_10"));

    posted.clear();
    // Lifts the charge back over the low range while charging, which posts nothing, so the fall
    // from 26 to 24 is the first approach to the threshold of 20.
    adopt({14.9, CS::charging, {}, CP::idle}, 26, CS::charging);
    adopt({26, CS::idle, {}, CP::idle}, 24, CS::idle);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].body, QStringLiteral("Your Remote Mac is at 24%. Low battery threshold (20%) soon."));
    adopt({26, CS::idle, {}, CP::idle}, 24, CS::idle);
    EXPECT_EQ(posted.size(), 1u);
    // The earlier rise to 26 was not enough to allow a second warning. 31 is above 30, so the next
    // fall to 24 warns again.
    adopt({24, CS::charging, {}, CP::idle}, 31, CS::charging);
    adopt({31, CS::idle, {}, CP::idle}, 24, CS::idle);
    EXPECT_EQ(posted.size(), 2u) << "again after being above 30";
}

// The notices come from the followed Mac's own records as they arrive, with that Mac's limits: this
// Mac's readings and settings play no part but the user's choice of notices.
TEST_F(ModelNoticesTest, AFollowedMacsRecordsRaiseItsNoticesWithItsOwnLimits) {
    // Both values are decoys. Judged by this Mac's limit of 90, the stop at 70 would not be a
    // limit reached, and its charge of 40 matches none of the records below.
    model->settings()->setCustomChargeLimit(90);
    model->live()->setPercentage(40);
    const auto record = [](const QString& id, double percentage, bool charging, const QString& source) {
        SharedBatteryState state;
        state.deviceID = id;
        state.platform = QStringLiteral("macOS");
        state.percentage = percentage;
        state.isCharging = charging;
        state.powerSource = source;
        state.appliedChargeLimit = 70;
        state.remoteLowBatteryLimit = 20;
        return state;
    };
    follow();
    FleetState& fleet = *model->fleet();
    fleet.adoptFollowedState(record(QStringLiteral("mac-2"), 69, true, QStringLiteral("AC")));
    EXPECT_TRUE(posted.empty()) << "the first record only sets the baseline";
    fleet.adoptFollowedState(record(QStringLiteral("mac-2"), 70, false, QStringLiteral("AC")));
    EXPECT_EQ(titles(), QStringList{QStringLiteral("Charge Limit Reached")}) << "at its 70, not this Mac's 90";
    EXPECT_EQ(posted[0].body, QStringLiteral("Battery protected at target. Your remote device is now running on AC."));
    // Only the source differs from the record before, so the limit notice is not repeated and the
    // power notice comes last in the list.
    fleet.adoptFollowedState(record(QStringLiteral("mac-2"), 70, false, QStringLiteral("Battery")));
    EXPECT_EQ(titles().last(), QStringLiteral("Power Source Changed"));

    posted.clear();
    // The unreadable charge silences two comparisons, the one into it and the one out of it. Even
    // the changes of power source, which don't depend on the charge, go unannounced.
    fleet.adoptFollowedState(record(QStringLiteral("mac-2"), std::nan(""), false, QStringLiteral("AC")));
    fleet.adoptFollowedState(record(QStringLiteral("mac-2"), 19, false, QStringLiteral("Battery")));
    EXPECT_TRUE(posted.empty()) << "a charge that is not a number compares with nothing";
    // A newly selected Mac needs a baseline of its own: its first record, at 50, posts nothing.
    // The second changes the source and drops to 18, and the two notices come in that order.
    model->fleet()->setSelectedDeviceID(QStringLiteral("mac-3"));
    fleet.adoptFollowedState(record(QStringLiteral("mac-3"), 50, false, QStringLiteral("AC")));
    fleet.adoptFollowedState(record(QStringLiteral("mac-3"), 18, false, QStringLiteral("Battery")));
    EXPECT_EQ(titles(),
              (QStringList{QStringLiteral("Power Source Changed"), QStringLiteral("Remote Mac Battery Low")}));
}

TEST_F(ModelNoticesTest, TheShownChargingStateFollowsTheUsersLimitAndBand) {
    model->settings()->setCustomChargeLimit(70);
    model->settings()->setCustomHysteresis(5);
    const struct {
        double charge;
        CS before, after;
    } cases[] = {{70, CS::charging, CS::idle},
                 {64.9, CS::idle, CS::charging},
                 {67, CS::idle, CS::idle},
                 {67, CS::charging, CS::charging},
                 {80, CS::charging, CS::idle}};
    for (const auto& c : cases) {
        model->live()->setPercentage(c.charge);
        model->live()->setChargingState(c.before);
        engine->applyVisualLogic(*model);
        EXPECT_EQ(model->live()->chargingState(), c.after) << c.charge;
    }
    // The last case left the state idle at a limit of 70, so charging at 99 can come only from the
    // override. At 100 the override switches itself off, and the limit holds again.
    model->settings()->setIsTemporaryOverrideEnabled(true);
    model->live()->setPercentage(99);
    engine->applyVisualLogic(*model);
    EXPECT_EQ(model->live()->chargingState(), CS::charging);
    model->live()->setPercentage(100);
    engine->applyVisualLogic(*model);
    EXPECT_FALSE(model->settings()->isTemporaryOverrideEnabled());
    EXPECT_EQ(model->live()->chargingState(), CS::idle);
}

TEST_F(ModelNoticesTest, TheLimitIsReachedOnlyWithTheRecommendedModeOn) {
    model->settings()->setCustomChargeLimit(80);
    model->live()->setPercentage(80);
    EXPECT_TRUE(model->isLimitReached());
    // The charge is compared unrounded: 79.9 has not reached 80, though it would be shown as 80 if
    // rounded.
    model->live()->setPercentage(79.9);
    EXPECT_FALSE(model->isLimitReached());
    model->live()->setPercentage(100);
    model->settings()->setIsAppleRecommendedModeEnabled(false);
    EXPECT_FALSE(model->isLimitReached());
}

TEST_F(ModelNoticesTest, SimulationStepsAPointAMinuteWithinZeroAndFull) {
    model->settings()->setIsAppleRecommendedModeEnabled(false);
    model->live()->setPercentage(1);
    model->live()->setChargingState(CS::idle);
    model->notices()->setIsSimulationModeEnabled(true);
    // An idle battery loses a point a minute: the first minute takes it from 1 to 0, and the
    // second must leave it at 0.
    clock.advance(seconds(60));
    EXPECT_EQ(model->live()->percentage(), 0);
    clock.advance(seconds(60));
    EXPECT_EQ(model->live()->percentage(), 0);
    model->live()->setPercentage(99);
    model->live()->setChargingState(CS::charging);
    // Two minutes of charging from 99 would give 101 without the cap.
    clock.advance(seconds(120));
    EXPECT_EQ(model->live()->percentage(), 100);

    const int requests = reader->updateRequests;
    model->notices()->setIsSimulationModeEnabled(false);
    EXPECT_EQ(reader->updateRequests, requests + 1) << "leaving asks for a fresh reading";
    // After leaving, two more minutes pass without a step. A timer still running would have moved
    // the charge away from 50.
    model->live()->setPercentage(50);
    clock.advance(seconds(120));
    EXPECT_EQ(model->live()->percentage(), 50);
}

TEST_F(ModelNoticesTest, TheFirstSampleIsTheFirstRealReadingWithTheRealHealth) {
    clock.runUntilIdle();
    EXPECT_TRUE(samples.empty()) << "nothing before the battery is read";
    reader->deliver(63, true);
    clock.runUntilIdle();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].percentage, 63);
    EXPECT_TRUE(samples[0].isCharging);
    // This is the registry's 4500 of 5000. The reader delivered only a charge and a charging flag,
    // so the health has to come from the registry.
    EXPECT_DOUBLE_EQ(samples[0].health, 90);
    EXPECT_NEAR(samples[0].temperature, 29.95, 1e-9);
    // One sample goes two ways, to the engine's outlet and into the service's history, and both
    // must hold the same values.
    EXPECT_EQ(model->service()->history(), samples);
    reader->deliver(64, true);
    clock.runUntilIdle();
    EXPECT_EQ(samples.size(), 1u) << "once per launch";
}

TEST_F(ModelNoticesTest, UnknownHealthRecordsNothing) {
    // With no properties there is no health to record. The whole sample is dropped, from the
    // outlet and the history alike, instead of being stored with an invented figure.
    registry->properties.reset();
    reader->deliver(63, true);
    clock.runUntilIdle();
    EXPECT_TRUE(samples.empty());
    EXPECT_TRUE(model->service()->history().empty());
}

TEST(ModelNoticeHealth, FromTheSmartBatterysRegistryProperties) {
    const auto health = [](QVariantMap p) { return ModelNoticeEngine::healthFromRegistry(p); };
    EXPECT_FALSE(health({{QStringLiteral("DesignCapacity"), 0}, {QStringLiteral("MaxCapacity"), 4000}}).health)
        << "unknown, not 94";
    // Without a raw maximum the nominal capacity is used: 4000 / 5000 is 80 %.
    EXPECT_DOUBLE_EQ(
        *health({{QStringLiteral("DesignCapacity"), 5000}, {QStringLiteral("NominalChargeCapacity"), 4000}}).health,
        80);
    // The raw maximum goes before `MaxCapacity`, which would give 100 / 5000, or 2 %. The result
    // is not capped at 100 either: 5200 / 5000 is 104 %.
    EXPECT_DOUBLE_EQ(*health({{QStringLiteral("DesignCapacity"), 5000},
                              {QStringLiteral("AppleRawMaxCapacity"), 5200},
                              {QStringLiteral("MaxCapacity"), 100}})
                          .health,
                     104);
    EXPECT_EQ(health({{QStringLiteral("Temperature"), 0}}).temperature, 0);
    // 2700 / 10 - 273.15 is -3.15, and a result below zero is reported as 0, the same value as for
    // a missing reading.
    EXPECT_EQ(health({{QStringLiteral("Temperature"), 2700}}).temperature, 0) << "below freezing reads as none";
    EXPECT_EQ(health({{QStringLiteral("CycleCount"), 321}}).cycleCount, 321);
    // `QVariant` would convert the text "5000" to a number if asked, so the stored type itself has
    // to be checked.
    EXPECT_FALSE(
        health({{QStringLiteral("DesignCapacity"), QStringLiteral("5000")}, {QStringLiteral("MaxCapacity"), 4000}})
            .health)
        << "a number written as text is not a capacity";
}

} // namespace
