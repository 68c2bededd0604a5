/*
 * Checks the static functions of PredictionEngine that turn a battery history into a monthly
 * health rate, a replacement forecast, insights and charging patterns. Small builders make the
 * histories: a straight line, listed points, or hourly samples at flat health. Tables of cases
 * then sit on both sides of each limit. Where hours of the day matter, the time zone is passed in,
 * so the results do not depend on the machine.
 */
#include "core/services/PredictionEngine.h"
#include "tests/core/services/HistoryFixtures.h"
#include "tests/core/services/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double kDay = 86400;
constexpr double kMonth = 30 * kDay;

using History = PredictionEngine::History;

// `count` samples evenly over `spanSeconds`, health falling linearly at `ratePerMonth` to `lastHealth`.
History linearHistory(int count, double spanSeconds, double ratePerMonth, double lastHealth) {
    // Needs a count of at least 2, because the spacing divides by count - 1. The line is anchored
    // at its end: with a rate of -1 over 30 days and a last health of 90, the first sample gets 90
    // + -1 * (0 - 30 days) / 30 days = 91 and the last gets exactly 90.
    History history;
    for (int i = 0; i < count; ++i) {
        const double t = spanSeconds * i / (count - 1);
        history.append(historySample(t, 60, lastHealth + ratePerMonth * (t - spanSeconds) / kMonth));
    }
    return history;
}

// One sample per (day, health) pair.
History historyOf(std::initializer_list<std::pair<double, double>> dayAndHealth) {
    History history;
    for (const auto& [day, health] : dayAndHealth)
        history.append(historySample(day * kDay, 60, health));
    return history;
}

// Keeps the order of the insights, so comparing the lists checks their order as well.
QStringList titles(const QList<PredictionEngine::HealthInsight>& insights) {
    QStringList result;
    for (const auto& insight : insights)
        result << insight.title;
    return result;
}

TEST(PredictionEngineTest, RatesAndMonthsToReplacement) {
    const struct {
        const char* name;
        History history;
        // Points per month, negative for a fall. No rate is expected for four samples, for a span
        // an hour short of seven days, or for health that is flat or rising. A fall of 7 is held
        // to -5.
        std::optional<double> rate;
        // Months until health reaches 80. From 90 at the capped 5 a month that is 10 / 5 = 2; from
        // 80.1 it is 0.02, raised to 1; from 100 at 0.1 a month it would be 200, held to 60. The
        // rows with 4, 5 and 10 samples expect 24 whether or not they have a rate, while 12
        // samples without a rate expect 36.
        int months;
    } cases[] = {
        {"four samples", linearHistory(4, 30 * kDay, -1, 90), std::nullopt, 24},
        {"six days 23 hours", linearHistory(12, 7 * kDay - 3600, -1, 90), std::nullopt, 36},
        {"flat health", linearHistory(12, 30 * kDay, 0, 90), std::nullopt, 36},
        {"rising health", linearHistory(12, 30 * kDay, 0.5, 90), std::nullopt, 36},
        {"ten samples with a rate", linearHistory(10, 30 * kDay, -1, 90), -1.0, 24},
        {"steep fall is capped", linearHistory(12, 30 * kDay, -7, 90), -5.0, 2},
        {"slow fall", linearHistory(12, 60 * kDay, -0.25, 90), -0.25, 40},
        {"just above 80", linearHistory(12, 30 * kDay, -5, 80.1), -5.0, 1},
        {"long way to go", linearHistory(12, 30 * kDay, -0.1, 100), -0.1, 60},
        {"already at 80", linearHistory(12, 30 * kDay, -1, 80), -1.0, 0},
        // Not a straight line: the newer samples weigh more (an unweighted fit gives -1.05).
        {"bent", historyOf({{0, 100}, {10, 99.5}, {20, 99.5}, {30, 99}, {40, 98.5}}), -1.2065217391, 24},
    };
    for (const auto& c : cases) {
        const std::optional<double> rate = PredictionEngine::degradationRatePerMonth(c.history);
        // Ends the test on a mismatch, so that both values exist when they are dereferenced below.
        ASSERT_EQ(rate.has_value(), c.rate.has_value()) << c.name;
        if (rate) {
            EXPECT_NEAR(*rate, *c.rate, 1e-6) << c.name;
        }
        EXPECT_EQ(PredictionEngine::predictReplacementMonths(c.history), c.months) << c.name;
    }
}

TEST(PredictionEngineTest, SamplesWithoutHealthAreLeftOutOfTheFitButCountForSizeAndSpan) {
    // Five samples are enough for a fit, but their three days are too short a span on their own.
    History history = linearHistory(5, 3 * kDay, -1, 90);
    // Two samples without a health widen the span to 8 days; the fit still has 5 samples.
    history.prepend(historySample(-5 * kDay, 50, 0));
    // A health of 0 and one that is not a number both count as missing. One stands before the line
    // and one after it, so both ends of the span come from samples the fit leaves out.
    history.append(historySample(3 * kDay + 1, 50, std::nan("")));
    const std::optional<double> rate = PredictionEngine::degradationRatePerMonth(history);
    ASSERT_TRUE(rate);
    EXPECT_NEAR(*rate, -1, 1e-6);

    // Index 2 is the second sample of the line, because the prepended one holds index 0.
    history.removeAt(2); // four samples with a health remain
    EXPECT_FALSE(PredictionEngine::degradationRatePerMonth(history));
}

TEST(PredictionEngineTest, PredictedHealthStaysWithinZeroAndHundred) {
    // From 20 at -5 a month, 12 months would give -40 and is held to 0, 2 months give 10, and 100
    // months back would give 520 and is held to 100.
    const History falling = linearHistory(12, 30 * kDay, -5, 20);
    EXPECT_DOUBLE_EQ(*PredictionEngine::predictedHealth(12, falling), 0);
    EXPECT_NEAR(*PredictionEngine::predictedHealth(2, falling), 10, 1e-6);
    EXPECT_DOUBLE_EQ(*PredictionEngine::predictedHealth(-100, falling), 100);
    EXPECT_FALSE(PredictionEngine::predictedHealth(6, {}));
    EXPECT_FALSE(PredictionEngine::predictedHealth(6, linearHistory(4, 30 * kDay, -1, 90)));
}

TEST(PredictionEngineTest, LastHealthThatIsNotANumberGivesNoForecast) {
    History history = linearHistory(12, 30 * kDay, -1, 90);
    // The other eleven samples still describe a fall, but the forecast has no health to start
    // from, so it gives the same 36 as a history without a rate.
    history.last().health = std::nan("");
    EXPECT_EQ(PredictionEngine::predictReplacementMonths(history), 36);
}

// `count` samples an hour apart, not charging, flat health, "Nominal", at the given percentages.
History flatHistory(const QList<std::pair<int, double>>& countsAndPercentages) {
    History history;
    for (const auto& [count, percentage] : countsAndPercentages) {
        // The time comes from the size of the whole history, so a new group carries on one hour
        // after the previous one instead of starting again at zero.
        for (int i = 0; i < count; ++i)
            history.append(historySample(3600.0 * history.size(), percentage));
    }
    return history;
}

TEST(PredictionEngineTest, InsightsForTypicalHistories) {
    History hotAndDeep = flatHistory({{10, 50}});
    for (int i = 0; i < 6; ++i)
        hotAndDeep[i].thermalState = QStringLiteral("Critical");
    // The hot and the deep samples do not overlap. The six left at 50 % keep 60 % of the history
    // in the 20–80 % range, so no insight about wide swings joins the two expected.
    for (int i = 6; i < 10; ++i)
        hotAndDeep[i].percentage = 10;

    History overnight = flatHistory({{30, 60}});
    for (int i = 0; i < 10; ++i) { // 4 of 10 charging samples are overnight at 95 % or more
        overnight[i].isCharging = true;
        overnight[i].percentage = i < 4 ? 96 : 70;
    }

    // 31 of 51 samples in range is 60.8 % and earns the habits insight; 30 of 50 is exactly 60 %
    // and earns nothing. Fifty samples all in range still miss the habits insight and get the one
    // about maintenance.
    const struct {
        const char* name;
        History history;
        QStringList titles;
    } cases[] = {
        {"empty", {}, {}},
        {"51 healthy samples", flatHistory({{31, 70}, {20, 88}}), {QStringLiteral("Optimal Charging Habits")}},
        {"50 samples, 60 % in range", flatHistory({{30, 70}, {20, 88}}), {}},
        {"50 samples all at 70 %", flatHistory({{50, 70}}), {QStringLiteral("Excellent Maintenance")}},
        {"hot and deep",
         hotAndDeep,
         {QStringLiteral("Thermal Stress Detected"), QStringLiteral("Frequent Deep Discharges")}},
        {"overnight full charging", overnight, {QStringLiteral("Overnight Full Charging")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(titles(PredictionEngine::generateInsights(c.history, QTimeZone::utc())), c.titles) << c.name;
}

TEST(PredictionEngineTest, WideSwingsAndProjectionInsightsCarryTheirFigures) {
    History swings = flatHistory({{11, 70}, {9, 95}}); // 55 % of the time in range
    const auto swingInsights = PredictionEngine::generateInsights(swings, QTimeZone::utc());
    ASSERT_EQ(swingInsights.size(), 1);
    EXPECT_EQ(swingInsights[0].message,
              QStringLiteral("Your battery is in the ideal 20–80% range only 55% of the time. "
                             "Keeping it in this range slows electrochemical aging "
                             "significantly."));
    EXPECT_EQ(swingInsights[0].severity, PredictionEngine::InsightSeverity::warning);

    // The figure is the last health plus six months of the rate: 95 - 7.2 = 87.8, shown as 88, and
    // 88 - 6 = 82. The smaller fall carries the warning, so the size of the fall alone does not
    // set the severity.
    const struct {
        double lastHealth;
        double ratePerMonth;
        const char* figure;
        PredictionEngine::InsightSeverity severity;
    } projections[] = {
        {95, -1.2, "88", PredictionEngine::InsightSeverity::optimal}, // 87.8
        {88, -1, "82", PredictionEngine::InsightSeverity::warning},
    };
    for (const auto& p : projections) {
        const auto insights =
            PredictionEngine::generateInsights(linearHistory(12, 30 * kDay, p.ratePerMonth, p.lastHealth));
        ASSERT_EQ(insights.size(), 1) << p.lastHealth;
        EXPECT_EQ(insights[0].title, QStringLiteral("6-Month Projection"));
        EXPECT_EQ(insights[0].message,
                  QStringLiteral("At the current rate, your battery health will be approximately ") +
                      QLatin1String(p.figure) +
                      QStringLiteral("% in six months. Brenmoralix's charge limiting slows this "
                                     "curve."));
        EXPECT_EQ(insights[0].severity, p.severity);
    }
    // A fall of less than 3 points in six months is no insight.
    EXPECT_TRUE(PredictionEngine::generateInsights(linearHistory(12, 30 * kDay, -0.4, 95)).isEmpty());
}

TEST(PredictionEngineTest, ChargingPatterns) {
    // Thirteen samples are one too few for a pattern; fourteen give one even if none of them is
    // charging.
    EXPECT_FALSE(PredictionEngine::analyzeChargingPatterns(flatHistory({{13, 60}}), QTimeZone::utc()));

    const auto idle = PredictionEngine::analyzeChargingPatterns(flatHistory({{14, 60}}), QTimeZone::utc());
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->overnightChargingFrequency, 0);
    EXPECT_FALSE(idle->typicalPlugInHour);
    EXPECT_FALSE(idle->suggestNightSchedule);

    // Hourly samples from midnight UTC, charging at the hours below. The first sample charges but
    // is no plug-in; charging starts at 03:00 and 19:00 UTC.
    History history = flatHistory({{24, 60}});
    for (int hour : {0, 1, 3, 4, 19, 20, 21})
        history[hour].isCharging = true;
    // These four charging samples are nearly full and count if they fall at night. The three left
    // at 60 % count only towards the total of seven.
    history[0].percentage = 92;
    history[4].percentage = 95;
    history[20].percentage = 90;
    history[21].percentage = 99;
    const auto pattern = PredictionEngine::analyzeChargingPatterns(history, QTimeZone::utc());
    ASSERT_TRUE(pattern);
    EXPECT_DOUBLE_EQ(pattern->overnightChargingFrequency, 2.0 / 7.0); // 00:00 and 04:00
    EXPECT_FALSE(pattern->suggestNightSchedule);
    EXPECT_EQ(pattern->typicalPlugInHour, 3); // plug-ins at 03:00 and 19:00: the earlier hour wins a tie

    // Five hours ahead, 04:00 becomes 09:00 and leaves the night, while 20:00 and 21:00 become
    // 01:00 and 02:00 and enter it. The tie between plug-ins again goes to the smaller hour,
    // although that one came later in time.
    const auto shifted = PredictionEngine::analyzeChargingPatterns(history, QTimeZone(5 * 3600));
    ASSERT_TRUE(shifted);
    EXPECT_DOUBLE_EQ(shifted->overnightChargingFrequency, 3.0 / 7.0); // 05:00, 01:00 and 02:00 local
    EXPECT_TRUE(shifted->suggestNightSchedule);
    EXPECT_EQ(shifted->typicalPlugInHour, 0); // 08:00 and 00:00 local
}

} // namespace
