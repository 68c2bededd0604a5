/*
 * Decides the wording, colours and bars of the health trends page as functions of their arguments.
 * Optional figures run through most of it: a missing one gives a dash or a line asking for more
 * data, never a zero. The forecast's value and detail make the same choice separately, first the
 * service's date, then the months measured from the history. History is expected oldest first, so
 * its last sample is the newest.
 */
#include "Brenmoralix/pages/insight/HealthRules.h"

#include "Brenmoralix/pages/insight/ChartGeometry.h"
#include "Brenmoralix/pages/insight/OverviewRules.h"

#include "core/model/ModelProperties.h"
#include "core/services/PredictionEngine.h"

#include <cmath>

namespace healthPage {

QString rateText(std::optional<double> ratePerMonth) {
    return ratePerMonth ? QString::asprintf("%.1f%% / mo", *ratePerMonth) : QStringLiteral("—");
}

QString rateVerdict(std::optional<double> ratePerMonth) {
    if (!ratePerMonth)
        return QStringLiteral("Need 7+ days");
    // The sign is dropped, so -1.5 and 1.5 are both "Normal". Exactly 1 is already "Normal" and
    // exactly 2 "Elevated".
    const double size = std::abs(*ratePerMonth);
    if (size < 1)
        return QStringLiteral("Excellent");
    if (size < 2)
        return QStringLiteral("Normal");
    return QStringLiteral("Elevated");
}

QString rateColor(std::optional<double> ratePerMonth) {
    return overviewPage::rateColor(ratePerMonth);
}

QString currentHealth(const std::optional<HardwareBatteryInfo>& info, const History& history) {
    // A battery that reports no design capacity has a record without a health figure, so the
    // record alone is not enough and the history is asked next.
    if (info && info->healthPercent)
        return QString::asprintf("%.1f%%", *info->healthPercent);
    if (!history.empty())
        return QString::asprintf("%.1f%%", history.back().health);
    return QStringLiteral("—");
}

QString forecastValue(const ForecastInputs& forecast, const History& history, const QLocale& locale,
                      const QTimeZone& zone) {
    // Both are needed: a confident forecast without a date falls through to the measured months. A
    // confidence of exactly 0.3 counts.
    if (forecast.confidence >= kConfidentForecast && forecast.eightyPercentDate)
        return locale.toString(model::viewTime(*forecast.eightyPercentDate).toTimeZone(zone),
                               QStringLiteral("MMM yyyy"));
    const auto months =
        overviewPage::measuredReplacementMonths(PredictionEngine::History(history.begin(), history.end()));
    return months ? QStringLiteral("%1 mo").arg(*months) : QStringLiteral("—");
}

QString forecastDetail(const ForecastInputs& forecast, const History& history) {
    // These tests must stay the same, and in the same order, as those in forecastValue();
    // otherwise the line would describe a figure other than the one shown.
    if (forecast.confidence >= kConfidentForecast && forecast.eightyPercentDate)
        return QStringLiteral("Est. 80% health date");
    if (overviewPage::measuredReplacementMonths(PredictionEngine::History(history.begin(), history.end())))
        return QStringLiteral("To 80% at the measured rate");
    return QStringLiteral("Need more history");
}

std::vector<RetentionBar> retentionBars(const History& history, const QTimeZone& zone) {
    std::vector<RetentionBar> bars;
    // The mark for healthy is strict: a sample at exactly 90 does not get it. The date is the day
    // in the given zone, so a sample near midnight can carry a different day in another zone.
    for (const KXHistorySnapshot& sample : chartGeometry::newest(history, kRetentionSamples))
        bars.push_back({chartGeometry::retentionBarHeight(sample.health), sample.health > 90,
                        model::viewTime(sample.timestamp).toTimeZone(zone).toString(QStringLiteral("MM/dd"))});
    return bars;
}

} // namespace healthPage
