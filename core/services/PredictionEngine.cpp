/*
 * Turns a list of battery samples into a rate of health loss, a replacement forecast, a projected
 * health, advice texts and a summary of charging habits. The rate comes from a weighted
 * straight-line fit, and the forecast, the projection and the six-month advice build on it. The
 * other results count the samples that meet a condition and compare the count or its share with
 * fixed thresholds. Samples must be in time order, because the first, last and neighbouring
 * entries are read as such.
 */
#include "core/services/PredictionEngine.h"

#include <QDateTime>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr double kSecondsPerMonth = 2592000;   // 30 days
constexpr double kMinimumSpanSeconds = 604800; // 7 days
// Rates are negative, so this lower bound limits the loss: a fit of -8 points a month is reported
// as -5.
constexpr double kSteepestRate = -5;
constexpr int kMaximumMonths = 60;

double seconds(platform::WallTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// The zone decides the result: a sample taken at 22:30 UTC has hour 23 in a zone one hour ahead,
// and so counts as overnight there but not in UTC.
int localHour(const KXHistorySnapshot& sample, const QTimeZone& zone) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sample.timestamp.time_since_epoch());
    return QDateTime::fromMSecsSinceEpoch(ms.count(), zone).time().hour();
}

// The range wraps past midnight, hence "or" rather than "and": 23, 0 and 5 pass, 6 and 22 do not.
bool isOvernight(int hour) {
    return hour >= 23 || hour <= 5;
}

// Compared as exact text, in the spellings that ThermalMonitorService::rawValue() gives. Any other
// text, an empty one included, counts as not hot.
bool isHot(const KXHistorySnapshot& sample) {
    return sample.thermalState == QLatin1String("Serious") || sample.thermalState == QLatin1String("Critical");
}

template <typename Predicate> qsizetype countIf(const PredictionEngine::History& history, Predicate predicate) {
    return std::count_if(history.cbegin(), history.cend(), predicate);
}

PredictionEngine::HealthInsight insight(const QString& title, const QString& message,
                                        PredictionEngine::InsightSeverity severity) {
    return {QUuid::createUuid(), title, message, severity};
}

} // namespace

std::optional<double> PredictionEngine::degradationRatePerMonth(const History& history) {
    if (history.size() < 5)
        return std::nullopt;
    // Exactly 7 days is enough. The span is last minus first, so a list with the newest sample
    // first would give a negative span and no rate.
    if (seconds(history.last().timestamp) - seconds(history.first().timestamp) < kMinimumSpanSeconds)
        return std::nullopt;

    History withHealth;
    // A health of 0, below 0 or not a number means none was read.
    std::copy_if(history.cbegin(), history.cend(), std::back_inserter(withHealth),
                 [](const KXHistorySnapshot& s) { return s.health > 0; });
    const qsizetype m = withHealth.size();
    if (m < 5)
        return std::nullopt;

    // Least squares of health over time, weighted towards the newest samples.
    const double origin = seconds(withHealth.first().timestamp);
    double s = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (qsizetype i = 0; i < m; ++i) {
        // The weight grows with the square of the sample's position, not with its time: of five
        // samples the first weighs 0.04, the third 0.36 and the last 1.
        const double w = std::pow(double(i + 1) / double(m), 2);
        // Counting from the first sample rather than from the epoch keeps x and its square small,
        // so the differences of large products below lose less precision.
        const double x = seconds(withHealth[i].timestamp) - origin;
        const double y = withHealth[i].health;
        s += w;
        sx += w * x;
        sy += w * y;
        sxx += w * x * x;
        sxy += w * x * y;
    }
    // This divisor is zero when all samples share one time, and no slope exists then. The negated
    // comparison also turns away a NaN, which a plain "less than" would let through.
    const double d = sxx * s - sx * sx;
    if (!(std::abs(d) > 1e-10))
        return std::nullopt;
    const double slope = (sxy * s - sy * sx) / d;
    // Flat or rising health and a NaN slope all end here, so callers get a negative rate or
    // nothing.
    if (!(slope < 0))
        return std::nullopt;
    // The slope is in points per second: -0.000001 becomes -2.592 a month, while -0.000002 would
    // be -5.184 and is held at -5.
    return std::max(slope * kSecondsPerMonth, kSteepestRate);
}

int PredictionEngine::predictReplacementMonths(const History& history) {
    if (history.size() <= 10)
        return 24;
    const std::optional<double> rate = degradationRatePerMonth(history);
    if (!rate || !(*rate < 0))
        return 36;
    const double health = history.last().health;
    // A health that is not a number gives no forecast, the same as no measurable loss.
    if (std::isnan(health))
        return 36;
    if (health - 80 <= 0)
        return 0;
    // Health 90 at -1.5 a month gives 10 / 1.5 = 6.67, which the cast cuts to 6. Clamping comes
    // before the cast, so half a month still gives 1, and a rate close to zero cannot produce a
    // value too large for an int.
    const double months = std::clamp((health - 80) / std::abs(*rate), 1.0, double(kMaximumMonths));
    return static_cast<int>(months);
}

std::optional<double> PredictionEngine::predictedHealth(int months, const History& history) {
    if (history.isEmpty())
        return std::nullopt;
    const std::optional<double> rate = degradationRatePerMonth(history);
    if (!rate)
        return std::nullopt;
    // From health 92 at -2 a month, six months give 92 - 12 = 80.
    return std::clamp(history.last().health + months * *rate, 0.0, 100.0);
}

// The order of the blocks is the order of the result. The last two ask whether the list is still
// empty, so new advice has to go above them to be taken into account.
QList<PredictionEngine::HealthInsight> PredictionEngine::generateInsights(const History& history,
                                                                          const QTimeZone& timeZone) {
    QList<HealthInsight> insights;
    const qsizetype n = history.size();

    if (countIf(history, isHot) > 5) {
        insights.append(insight(QStringLiteral("Thermal Stress Detected"),
                                QStringLiteral("Frequent high temperatures during charging accelerate capacity loss. "
                                               "Try charging in a cooler environment or with a lower-wattage adapter."),
                                InsightSeverity::warning));
    }

    // Like the thermal test above, this compares a count and not a share: four samples below 15 %
    // are enough however long the history is.
    if (countIf(history, [](const KXHistorySnapshot& s) { return s.percentage < 15; }) > 3) {
        insights.append(
            insight(QStringLiteral("Frequent Deep Discharges"),
                    QStringLiteral("Dropping below 15% frequently accelerates chemical aging. Brenmoralix's "
                                   "low battery threshold can protect against this automatically."),
                    InsightSeverity::warning));
    }

    if (n >= 20) {
        const qsizetype inRange =
            countIf(history, [](const KXHistorySnapshot& s) { return s.percentage >= 20 && s.percentage <= 80; });
        // Of 30 samples, 17 in range give 0.567 and the advice, which shows 1700 / 30 cut to 56.
        // With 18 the share is exactly 0.6 and nothing is added.
        if (double(inRange) / double(n) < 0.6) {
            // The share in whole percent, cut towards zero, computed exactly.
            const qsizetype percent = inRange * 100 / n;
            insights.append(insight(QStringLiteral("Wide Charge Swings"),
                                    QStringLiteral("Your battery is in the ideal 20–80% range only ") +
                                        QString::number(percent) +
                                        QStringLiteral("% of the time. Keeping it in this range slows electrochemical "
                                                       "aging significantly."),
                                    InsightSeverity::warning));
        }
    }

    if (n >= 30) {
        const qsizetype charging = countIf(history, [](const KXHistorySnapshot& s) { return s.isCharging; });
        const qsizetype overnightFull = countIf(history, [&](const KXHistorySnapshot& s) {
            return s.isCharging && s.percentage >= 95 && isOvernight(localHour(s, timeZone));
        });
        // The share is taken of the charging samples, not of the whole history, and the first test
        // keeps a zero out of the division. With 20 charging samples, 6 give 0.3 and no advice, 7
        // give 0.35 and the advice.
        if (charging > 0 && double(overnightFull) / double(charging) > 0.3) {
            insights.append(
                insight(QStringLiteral("Overnight Full Charging"),
                        QStringLiteral("Your Mac frequently charges to 100% overnight. Using a charge limit "
                                       "(80–90%) during nightly charging preserves long-term capacity."),
                        InsightSeverity::warning));
        }
    }

    if (n >= 1) {
        const std::optional<double> projection = predictedHealth(6, history);
        // The projected drop must exceed 3 points. At -1 a month, health 90 projects to 84 and
        // gives a warning, being below 85; health 95 projects to 89 and is reported as optimal.
        if (projection && *projection < history.last().health - 3) {
            insights.append(insight(QStringLiteral("6-Month Projection"),
                                    QStringLiteral("At the current rate, your battery health will be approximately ") +
                                        QString::number(std::lround(*projection)) +
                                        QStringLiteral("% in six months. Brenmoralix's charge limiting slows this "
                                                       "curve."),
                                    *projection < 85 ? InsightSeverity::warning : InsightSeverity::optimal));
        }
    }

    if (n >= 50 && insights.isEmpty()) {
        const qsizetype low = countIf(history, [](const KXHistorySnapshot& s) { return s.percentage <= 85; });
        // With 50 samples, 40 at or below 85 % give exactly 0.8 and no praise; 41 are needed.
        if (double(low) / double(n) > 0.8) {
            insights.append(insight(QStringLiteral("Excellent Maintenance"),
                                    QStringLiteral("Your charge limit is working — the battery stays well within safe "
                                                   "range. You're degrading slower than the average Mac user."),
                                    InsightSeverity::optimal));
        }
    }

    // The fallback when nothing else applied, from 51 samples on. The block above fills the list
    // when it speaks, so the two texts of praise never appear together.
    if (n > 50 && insights.isEmpty()) {
        insights.append(insight(QStringLiteral("Optimal Charging Habits"),
                                QStringLiteral("Your charging patterns look healthy. Keep using Brenmoralix's charge "
                                               "limit to maintain long-term battery capacity."),
                                InsightSeverity::optimal));
    }
    return insights;
}

std::optional<PredictionEngine::ChargingPattern> PredictionEngine::analyzeChargingPatterns(const History& history,
                                                                                           const QTimeZone& timeZone) {
    if (history.size() < 14)
        return std::nullopt;
    const qsizetype charging = countIf(history, [](const KXHistorySnapshot& s) { return s.isCharging; });
    // Enough samples but none of them charging gives an empty pattern: frequency 0, no hour and no
    // suggestion. A caller can tell this from the missing value that stands for too little data.
    if (charging == 0)
        return ChargingPattern{};
    const qsizetype overnightHigh = countIf(history, [&](const KXHistorySnapshot& s) {
        // The level here is 90 %, where generateInsights() asks for 95 %, so the two overnight
        // shares can differ for the same history.
        return s.isCharging && s.percentage >= 90 && isOvernight(localHour(s, timeZone));
    });

    ChargingPattern pattern;
    pattern.overnightChargingFrequency = double(overnightHigh) / double(charging);
    // Strictly above: 7 of 20 charging samples give 0.35 and no suggestion, 8 give 0.4 and the
    // suggestion.
    pattern.suggestNightSchedule = pattern.overnightChargingFrequency > 0.35;

    std::array<int, 24> plugInsByHour{};
    // A plug-in is a step from a sample not charging to a next one that is, booked to the local
    // hour of the later sample. A history that begins while charging books nothing for its first
    // sample.
    for (qsizetype k = 0; k + 1 < history.size(); ++k) {
        if (!history[k].isCharging && history[k + 1].isCharging)
            ++plugInsByHour[localHour(history[k + 1], timeZone)];
    }
    // max_element returns the first of equal counts, so a tie between 8 and 19 gives 8. A highest
    // count of zero means no plug-in was seen, and the hour stays empty.
    const auto busiest = std::max_element(plugInsByHour.cbegin(), plugInsByHour.cend());
    if (*busiest > 0)
        pattern.typicalPlugInHour = int(busiest - plugInsByHour.cbegin());
    return pattern;
}
