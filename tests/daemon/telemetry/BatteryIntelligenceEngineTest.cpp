/*
 * Checks the arithmetic behind battery forecasts, calibration advice and heat stress, with time
 * fixed at noon on a chosen day. The forecaster and the scorer are called as plain functions on
 * histories made up here. The engine takes its time from a manual scheduler and keeps its state in
 * preferences held in memory, so the tests move the clock, preset or damage stored values, and
 * read back what the engine wrote. Many cases sit exactly on a limit, to fix which side of it
 * counts.
 */
#include "BrenmoralixDaemon/telemetry/BatteryIntelligenceEngine.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <QDateTime>

namespace {

using namespace std::chrono_literals;
using platform::WallTime;

// `hour`:`minute` local time on 14 December 2026, `days` later.
WallTime localAt(int hour, int minute = 0, int days = 0) {
    // Adds calendar days to the date rather than multiples of 24 hours, so the local hour stays as
    // given even if the clocks change in between.
    const QDateTime local(QDate(2026, 12, 14).addDays(days), QTime(hour, minute));
    return WallTime(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
}

// Fixed, so results do not depend on the day the tests run.
const WallTime kNow = localAt(12);

KXHistorySnapshot sample(WallTime at, double health) {
    KXHistorySnapshot s;
    s.timestamp = at;
    s.health = health;
    return s;
}

// `count` daily samples ending now, the health falling `perDay` a day from `start`.
std::vector<KXHistorySnapshot> daily(int count, double start, double perDay) {
    // Oldest first: daily(27, 95, 0.05) starts 26 days ago at 95 and ends now at 93.7.
    std::vector<KXHistorySnapshot> history;
    for (int i = 0; i < count; ++i)
        history.push_back(sample(kNow - (count - 1 - i) * 24h, start - perDay * i));
    return history;
}

// Fractional, and negative if `to` is the earlier one.
double days(WallTime from, WallTime to) {
    return std::chrono::duration<double>(to - from).count() / 86400;
}

// Confidence is the number of usable samples over 90, at most 1. A forecast needs 0.3: 27 samples
// reach it exactly, while 26 give 0.289 and so a rate of 0 and no date.
TEST(DegradationForecaster, NeedsAThirdOfNinetyDaysAndFitsTheSmoothedHealth) {
    struct Case {
        const char* name;
        std::vector<KXHistorySnapshot> history;
        double confidence;
        double rate;
        std::optional<double> daysFromFirstSample; // to the projected 80 %
    };
    // Starts one sample short of a forecast. If either of the two samples added below counted,
    // there would be 27 and a rate would appear.
    std::vector<KXHistorySnapshot> withUnusable = daily(26, 95, 0.05);
    withUnusable.push_back(sample(kNow - 1h, 0));        // no health read
    withUnusable.push_back(sample(kNow - 91 * 24h, 99)); // older than 90 days
    // Enough samples to pass the limit, but with no spread in time no slope can be fitted, so the
    // rate is 0 and there is no date.
    std::vector<KXHistorySnapshot> sameInstant(40, sample(kNow - 24h, 90));
    // The expected days are the health above 80 over the daily fall: (95 - 80) / 0.05 is 300. In
    // the 200-sample case the first usable sample is 89 days old, the 111th of the list, where the
    // health is 95 - 110 * 0.01 = 93.9.
    const Case cases[] = {
        {"26 samples", daily(26, 95, 0.05), 26.0 / 90, 0, std::nullopt},
        {"health 0 and old samples do not count", withUnusable, 26.0 / 90, 0, std::nullopt},
        {"27 samples", daily(27, 95, 0.05), 0.3, 0.05, (95 - 80) / 0.05},
        {"a steady fall of 0.02 a day from 90", daily(89, 90, 0.02), 89.0 / 90, 0.02, 500},
        {"200 samples, 90 of them within 90 days", daily(200, 95, 0.01), 1, 0.01, (93.9 - 80) / 0.01},
        {"constant health", daily(60, 92, 0), 60.0 / 90, 0, std::nullopt},
        {"already below 80", daily(60, 79, 0.01), 60.0 / 90, 0.01, std::nullopt},
        {"all at one instant", sameInstant, 40.0 / 90, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ForecastResult result = DegradationForecaster::run(c.history, kNow);
        EXPECT_NEAR(result.confidence, c.confidence, 1e-9);
        // The median flattens the ends of the line a little: a few percent on a short history.
        EXPECT_NEAR(result.dailyRate, c.rate, c.rate * 0.05);
        // Both must be present or both absent before either is dereferenced below.
        ASSERT_EQ(result.projectedDate.has_value(), c.daysFromFirstSample.has_value());
        if (c.daysFromFirstSample) {
            // Finds the first sample that counts, by the same two rules as the forecast. Starting
            // from the oldest of the 200 samples would put the count 110 days out.
            WallTime first = kNow;
            for (const KXHistorySnapshot& s : c.history)
                if (s.health > 0 && s.timestamp > kNow - 90 * 24h)
                    first = std::min(first, s.timestamp);
            EXPECT_NEAR(days(first, *result.projectedDate), *c.daysFromFirstSample, *c.daysFromFirstSample * 0.05);
        }
    }
}

// The 7 is a width in days, not a number of samples. Readings 3 days apart still share a window
// and those 4 days apart do not, so the first median sees 93 and 40 but not 91.
TEST(DegradationForecaster, TheRollingMedianTakesHalfTheWindowEitherSide) {
    // Out of order, with one outlier that the median hides.
    const std::vector<KXHistorySnapshot> input{sample(kNow, 90), sample(kNow - 5 * 24h, 93), sample(kNow - 2 * 24h, 40),
                                               sample(kNow - 1 * 24h, 91)};
    // The result comes back sorted by time, whatever the order of the input.
    const std::vector<KXHistorySnapshot> smoothed = DegradationForecaster::rollingMedian(input, 7);
    ASSERT_EQ(smoothed.size(), 4u);
    EXPECT_EQ(smoothed[0].timestamp, kNow - 5 * 24h);
    const double medians[] = {66.5, 90.5, 90, 90}; // 93 and 40; all four; the last three; the last three
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(smoothed[i].health, medians[i]) << i;
    // An empty list gives 0, an odd one its middle value after sorting, an even one the mean of
    // the middle two, here 2 and 3.
    EXPECT_EQ(DegradationForecaster::median({}), 0);
    EXPECT_EQ(DegradationForecaster::median({3, 1, 2}), 2);
    EXPECT_EQ(DegradationForecaster::median({4, 1, 2, 3}), 2.5);
    // The three points lie exactly on y = 2x + 1.
    const auto [slope, intercept] = DegradationForecaster::linearRegression({{0, 1}, {1, 3}, {2, 5}});
    EXPECT_NEAR(slope, 2, 1e-12);
    EXPECT_NEAR(intercept, 1, 1e-12);
}

TEST(CalibrationScorer, CyclesAWeekRunToNowAndHeavyUseAndHeatAddPoints) {
    // A single reading has nothing to be compared with, so the rate is 0.
    EXPECT_EQ(CalibrationScorer::cyclesPerWeek({{kNow, 100}}, kNow), 0);
    EXPECT_NEAR(CalibrationScorer::cyclesPerWeek({{kNow - 7 * 24h, 100}, {kNow, 102}}, kNow), 2, 1e-9);
    // The time runs up to now, not to the last reading: 2 cycles over 7 days give 2 a week, where
    // the 4 days between the readings would give 3.5.
    EXPECT_NEAR(CalibrationScorer::cyclesPerWeek({{kNow - 7 * 24h, 100}, {kNow - 3 * 24h, 102}}, kNow), 2, 1e-9);
    EXPECT_EQ(CalibrationScorer::cyclesPerWeek({{kNow - 29 * 24h, 10}, {kNow - 1h, 102}}, kNow), 0)
        << "one reading within 28 days";

    const auto [heavy, heavyReasons] = CalibrationScorer::extraScore(2.0, 70);
    EXPECT_EQ(heavy, 4);
    EXPECT_EQ(heavyReasons, (QStringList{"Heavy use: 2.0 cycles/week", "Thermal stress score: 70"}));
    // Neither 1.5 cycles a week nor a stress of 60 is high enough to add points or a reason.
    const auto [none, noReasons] = CalibrationScorer::extraScore(1.5, 60);
    EXPECT_EQ(none, 0);
    EXPECT_TRUE(noReasons.isEmpty());
}

class BatteryIntelligenceEngineTest : public ::testing::Test {
protected:
    // The body runs after the members are built, so the engine exists before the clock is set and
    // meets this time from its first call on.
    BatteryIntelligenceEngineTest() { scheduler.setWallNow(kNow); }
    void at(WallTime time) { scheduler.setWallNow(time); }

    platform::ManualScheduler scheduler;
    platform::MemoryPreferences preferences;
    QStringList logged;
    // Declared last because it is handed the three members above, which must be built before it.
    BatteryIntelligenceEngine engine{scheduler, preferences, [this](const QString& line) { logged << line; }};
};

// The score decays 10 points for each whole 30 days from a stored start; a score with no start
// gets one at its first reading, so it does not stay at its height for ever.
TEST_F(BatteryIntelligenceEngineTest, TheHeatStressDecaysFromItsFirstReading) {
    // 65 days hold two whole periods of 30, so 35 loses 20 points.
    preferences.setDouble(BatteryIntelligenceEngine::kThermalStressKey, 35);
    preferences.setDate(BatteryIntelligenceEngine::kThermalStressLastDecayKey, kNow - 65 * 24h);
    EXPECT_EQ(engine.decayedThermalStress(), 15);
    // The start moves to now, and the 5 days left over are dropped. Had they been kept, the 29
    // days that follow would complete another period and take 10 more points.
    EXPECT_EQ(preferences.dateValue(BatteryIntelligenceEngine::kThermalStressLastDecayKey), kNow);
    at(kNow + 29 * 24h);
    EXPECT_EQ(engine.decayedThermalStress(), 15);
    // 90 days after kNow. Even counted from the last reading, on day 29, two whole periods would
    // take 20 points from 15, so the floor is what gives 0.
    at(kNow + 30 * 24h + 24h * 30 * 2);
    EXPECT_EQ(engine.decayedThermalStress(), 0) << "never below 0";

    preferences.setDouble(BatteryIntelligenceEngine::kThermalStressKey, 45);
    preferences.remove(BatteryIntelligenceEngine::kThermalStressLastDecayKey);
    const WallTime first = scheduler.wallNow();
    EXPECT_EQ(engine.decayedThermalStress(), 45);
    EXPECT_EQ(preferences.dateValue(BatteryIntelligenceEngine::kThermalStressLastDecayKey), first);
    at(first + 30 * 24h);
    EXPECT_EQ(engine.decayedThermalStress(), 35);
}

// A heat event's points go onto the score as decayed so far, not onto the stored height.
TEST_F(BatteryIntelligenceEngineTest, HeatEventsAddToTheDecayedScore) {
    // After 31 days the 35 has decayed to 25, and the 10 new points bring it back to 35. Added to
    // the stored height they would have made 45.
    preferences.setDouble(BatteryIntelligenceEngine::kThermalStressKey, 35);
    preferences.setDate(BatteryIntelligenceEngine::kThermalStressLastDecayKey, kNow - 31 * 24h);
    engine.addThermalStress(10);
    EXPECT_EQ(engine.decayedThermalStress(), 35);
    // The first event also moved the start of the decay, so the same 31 days do not take another
    // 10 points here.
    engine.addThermalStress(5);
    EXPECT_EQ(preferences.doubleValue(BatteryIntelligenceEngine::kThermalStressKey), 40);
}

TEST_F(BatteryIntelligenceEngineTest, TheOpportunityNoticeWaitsThreeDays) {
    EXPECT_TRUE(engine.opportunityThrottleClear());
    // Sets the clock back, so that the notice is exactly 72 hours old at kNow. That is still too
    // soon; a second later is enough.
    at(kNow - 72h);
    engine.noteOpportunityNoticeSent();
    at(kNow);
    EXPECT_FALSE(engine.opportunityThrottleClear());
    at(kNow + 1s);
    EXPECT_TRUE(engine.opportunityThrottleClear());
}

TEST_F(BatteryIntelligenceEngineTest, TheWindowIsTonightOrNowInTheEvening) {
    struct Case {
        const char* name;
        WallTime now;
        double percentage;
        const char* source;
        double batteryWatts;
        bool recommended;
        std::optional<WallTime> window;
    };
    const WallTime evening = localAt(21, 30);
    // The window is now when it is evening, the charge is above 40 % and the battery is not being
    // charged from the mains; otherwise it is the next 21:00. By 23:10 the evening is over and the
    // next one is tomorrow's. Watts matter on mains: 5 W counts as charging and 0.5 W as holding,
    // while 8 W on battery does not stand in the way.
    const Case cases[] = {
        {"21:30 at 55 % on battery", evening, 55, "Battery", 8, true, evening},
        {"21:30 at 55 % on mains charging at 5 W", evening, 55, "AC", 5, true, localAt(21, 0, 1)},
        {"22:30 at 55 % on mains holding", localAt(22, 30), 55, "AC", 0.5, true, localAt(22, 30)},
        {"15:00", localAt(15), 55, "Battery", 8, true, localAt(21)},
        {"23:10", localAt(23, 10), 55, "Battery", 8, true, localAt(21, 0, 1)},
        {"21:30 at exactly 40 %", evening, 40, "Battery", 8, true, localAt(21, 0, 1)},
        {"no calibration recommended", evening, 55, "Battery", 8, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        at(c.now);
        KXBatteryState state;
        state.percentage = c.percentage;
        state.powerSource = QString::fromLatin1(c.source);
        state.batteryWatts = c.batteryWatts;
        EXPECT_EQ(engine.opportunityWindow(state, c.recommended), c.window);
    }
}

TEST_F(BatteryIntelligenceEngineTest, TheCycleHistoryKeepsFourWeeksAndEveryReadingItCanRead) {
    // Older than four weeks by the time of the last recording, which drops it.
    at(kNow - 30 * 24h);
    engine.recordCycleCount(90);
    at(kNow - 7 * 24h);
    engine.recordCycleCount(100);
    at(kNow);
    engine.recordCycleCount(102);
    auto stored = BatteryIntelligenceEngine::decodeCycleHistory(
        *preferences.bytesValue(BatteryIntelligenceEngine::kCycleHistoryKey));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (std::vector<CycleCountRecord>{{kNow - 7 * 24h, 100}, {kNow, 102}}));
    EXPECT_NEAR(engine.cyclesPerWeek(), 2, 1e-9);

    // One reading of another shape costs that reading only.
    const QByteArray good = *preferences.bytesValue(BatteryIntelligenceEngine::kCycleHistoryKey);
    // Position 1 is just after the opening bracket, so the list now begins with an entry whose
    // date is text and one without a date, followed by the good ones.
    QByteArray mixed = good;
    mixed.insert(1, R"({"date": "yesterday", "count": 5}, {"count": 7}, )");
    preferences.setBytes(BatteryIntelligenceEngine::kCycleHistoryKey, mixed);
    EXPECT_NEAR(engine.cyclesPerWeek(), 2, 1e-9);
    // The same count at the same moment is still added as a reading of its own. That makes three,
    // as the two bad entries are not counted.
    engine.recordCycleCount(102);
    EXPECT_EQ(BatteryIntelligenceEngine::decodeCycleHistory(
                  *preferences.bytesValue(BatteryIntelligenceEngine::kCycleHistoryKey))
                  ->size(),
              3u);
    EXPECT_FALSE(preferences.value(BatteryIntelligenceEngine::kCycleHistoryUnreadableKey));

    // Bytes that are no list at all are kept aside, not overwritten.
    preferences.setBytes(BatteryIntelligenceEngine::kCycleHistoryKey, "[{\"date\": 1");
    // Reading damaged bytes gives 0 and leaves them where they are; the next recording is what
    // moves them aside.
    EXPECT_EQ(engine.cyclesPerWeek(), 0);
    engine.recordCycleCount(103);
    EXPECT_EQ(preferences.bytesValue(BatteryIntelligenceEngine::kCycleHistoryUnreadableKey),
              QByteArray("[{\"date\": 1"));
    EXPECT_EQ(BatteryIntelligenceEngine::decodeCycleHistory(
                  *preferences.bytesValue(BatteryIntelligenceEngine::kCycleHistoryKey))
                  ->size(),
              1u);
    // The one line logged in the whole test: the two bad entries earlier were passed over without
    // a word.
    EXPECT_EQ(logged, QStringList{"[INTELLIGENCE] Cycle history unreadable; kept aside under "
                                  "app.brenmoralix.intelligence.cycleCountHistory.unreadable, starting a new one."});
}

} // namespace
