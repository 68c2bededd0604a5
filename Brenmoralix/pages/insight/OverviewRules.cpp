/*
 * Decides the wording, colours and figures of the overview page from plain values, in free
 * functions that keep no state between calls. Missing readings arrive as empty optionals or as
 * minutes below 1, and leave as a dash, a neutral colour or a more general sentence. The hardware
 * facts reach the cards through one shared deficit, while the history feeds the trend and the
 * forecast, with PredictionEngine making the estimates. The test for the night rule is built on
 * the function that makes the rule, so the two agree.
 */
#include "Brenmoralix/pages/insight/OverviewRules.h"

#include "Brenmoralix/frame/PanelFormatting.h"

#include "core/model/ModelProperties.h"
#include "platform/text/TextForms.h"

#include <QTime>

#include <cmath>

namespace overviewPage {

using ThermalState = ThermalMonitorService::ThermalState;

namespace {

const QString kDash = QStringLiteral("—");
const QString kCalculating = QStringLiteral("calculating...");

QString wholePercent(double value) {
    return QString::asprintf("%.0f%%", value);
}

} // namespace

// Points of health lost against the design capacity: 92 gives 8. A health above 100 gives 0 rather
// than a negative loss, and a missing reading stays empty so that it can't pass for a loss of 0.
std::optional<double> healthDeficit(const std::optional<HardwareBatteryInfo>& info) {
    if (!info || !info->healthPercent)
        return std::nullopt;
    return std::max(100 - *info->healthPercent, 0.0);
}

QString degradationColor(const std::optional<HardwareBatteryInfo>& info) {
    const auto deficit = healthDeficit(info);
    if (!deficit)
        return QStringLiteral("secondary");
    // Each bound belongs to the worse band: a deficit of 5 is already a warning, and 15 is danger.
    if (*deficit < 5)
        return QStringLiteral("green");
    if (*deficit < 15)
        return QStringLiteral("warning");
    return QStringLiteral("danger");
}

QString rateColor(std::optional<double> ratePerMonth) {
    if (!ratePerMonth)
        return QStringLiteral("secondary");
    // Only the size counts, so -1.5 and 1.5 both give a warning.
    const double size = std::abs(*ratePerMonth);
    if (size < 1)
        return QStringLiteral("green");
    if (size < 2)
        return QStringLiteral("warning");
    return QStringLiteral("danger");
}

std::vector<Card> cards(const std::optional<HardwareBatteryInfo>& info, std::optional<double> ratePerMonth) {
    const auto deficit = healthDeficit(info);
    const QString healthColor = degradationColor(info);
    // A battery that reports no design capacity has no measurable health: its cards say so rather
    // than reading as a dead battery.
    const QString unknownHealth = QStringLiteral("design capacity unknown");
    // No facts yet shows a dash and the calculating text, facts without a health show a dash and
    // the unknown note, and a health of 92 shows a loss of 8.0%.
    Card degraded{QStringLiteral("arrow.down.heart"),
                  QStringLiteral("Degraded"),
                  deficit ? QString::asprintf("\u2212%.1f%%", *deficit) : kDash,
                  !info ? kCalculating : (deficit ? QStringLiteral("from design capacity") : unknownHealth),
                  healthColor,
                  0,
                  false};
    // Counts down from 1000 cycles and stops at 0: 340 leaves 660, and 1200 leaves 0.
    Card cycles{QStringLiteral("arrow.triangle.2.circlepath"),
                QStringLiteral("Cycles"),
                info ? QString::number(info->cycleCount) : kDash,
                info ? QStringLiteral("%1 remaining").arg(std::max<qint64>(1000 - info->cycleCount, 0)) : kCalculating,
                QStringLiteral("blue"),
                1,
                false};
    Card rate{QStringLiteral("chart.line.downtrend.xyaxis"),
              QStringLiteral("Decay Rate"),
              ratePerMonth ? QString::asprintf("%.1f%% / mo", *ratePerMonth) : kDash,
              QStringLiteral("monthly degradation"),
              rateColor(ratePerMonth),
              2,
              false};
    // `deficit` exists only when `healthPercent` does, which is what allows the dereference. The
    // card pulses for a loss above 10, so at 89% health but not at 90%.
    Card health{QStringLiteral("heart.fill"),
                QStringLiteral("Health"),
                deficit ? wholePercent(*info->healthPercent) : kDash,
                QStringLiteral("battery condition"),
                healthColor,
                3,
                deficit && *deficit > 10};
    return {degraded, cycles, rate, health};
}

QString statusText(const Status& status) {
    // The excess over macOS's own limit means something only when that limit was read.
    if (status.precisionHold && status.nativeLimit > 0) {
        // The percentage is cut to a whole number first: 83.9 against a limit of 80 gives 3. Below
        // the limit the excess stays 0.
        const auto excess = std::max<qint64>(qint64(std::trunc(status.percentage)) - status.nativeLimit, 0);
        return QStringLiteral("Apple limit exceeded by %1%. Precision Hold active.").arg(excess);
    }
    if (!status.charging) {
        if (status.timeToEmpty >= 1)
            return panel::formatTime(status.timeToEmpty) + QStringLiteral(" remaining");
        return QStringLiteral("Live battery analytics and performance monitoring.");
    }
    // With the limit on, the time to it takes precedence over the time to full, which is used when
    // the first has no estimate.
    if (status.limitEnabled && status.timeToLimit >= 1)
        return QStringLiteral("Charging: ") + panel::formatTime(status.timeToLimit) + QStringLiteral(" to limit");
    if (status.timeToFull >= 1)
        return QStringLiteral("Charging: ") + panel::formatTime(status.timeToFull) + QStringLiteral(" to full");
    return QStringLiteral("Charging...");
}

QString overrideBanner(const Status& status) {
    if (status.overrideReason.isEmpty())
        return {};
    // The margin of 1 keeps a small overshoot from counting as beyond the limit: with a limit of
    // 80, a charging battery at 80.9 still gets the held text, and 81.1 gets this one.
    if (status.charging && status.percentage > status.chargeLimit + 1)
        return QStringLiteral("Charging beyond limit — ") + status.overrideReason +
               QStringLiteral(". Brenmoralix resumes automatically.");
    return QStringLiteral("Charge held below limit — ") + status.overrideReason;
}

QString stripTime(const Status& status) {
    const qint64 minutes = status.charging ? status.timeToFull : status.timeToEmpty;
    return minutes < 1 ? kDash : panel::formatTime(minutes);
}

QString limitCaption(double chargeLimit) {
    return QStringLiteral("Limit %1%").arg(qint64(std::trunc(chargeLimit)));
}

QString stripLimit(const Status& status) {
    return status.limitEnabled ? limitCaption(status.chargeLimit) : QStringLiteral("Charging to 100%");
}

QString thermalName(ThermalState state) {
    return ThermalMonitorService::rawValue(state);
}

QString thermalColor(ThermalState state) {
    switch (state) {
    case ThermalState::nominal:
        return QStringLiteral("secondary");
    case ThermalState::fair:
        return QStringLiteral("green");
    case ThermalState::serious:
        return QStringLiteral("warning");
    case ThermalState::critical:
        return QStringLiteral("danger");
    }
    // Reached when an int cast to ThermalState matches none of the values above.
    return QStringLiteral("secondary");
}

Trend trend(const History& history, const QTimeZone& zone) {
    // The sizes are unsigned, so the comparison keeps a short history from wrapping round to a
    // huge start index.
    const std::size_t first = history.size() > kTrendSamples ? history.size() - kTrendSamples : 0;
    Trend out;
    for (std::size_t i = first; i < history.size(); ++i)
        out.charges.push_back(history[i].percentage);
    const std::size_t n = out.charges.size();
    out.title = QStringLiteral("Last %1 readings").arg(n);
    const auto date = [&](std::size_t position) {
        return model::viewTime(history[first + position].timestamp).toTimeZone(zone).toString(QStringLiteral("MM/dd"));
    };
    // Labels the first, middle and last sample: 5 samples use positions 0, 2 and 4. Two samples
    // get two dates, since the middle would repeat the last, and fewer get none.
    if (n >= 2) {
        out.dates.push_back(date(0));
        if (n > 2)
            out.dates.push_back(date(n / 2));
        out.dates.push_back(date(n - 1));
    }
    return out;
}

std::optional<int> measuredReplacementMonths(const PredictionEngine::History& history) {
    // Up to 10 samples, or without a measurable loss, the forecast gives fixed answers (24 and 36
    // months) that only look like forecasts.
    if (history.size() <= 10 || !PredictionEngine::degradationRatePerMonth(history))
        return std::nullopt;
    return PredictionEngine::predictReplacementMonths(history);
}

QString replacementLabel(int months, QDate today) {
    if (months < 1)
        return QStringLiteral("Due soon");
    QDate when = today.addMonths(months);
    // Adding months can leave the range of QDate, and the label then falls back to today's
    // quarter.
    if (!when.isValid())
        when = today;
    // April gives (4 - 1) / 3 + 1 = 2 in whole-number division, so Q2, and December gives Q4.
    return QStringLiteral("Q%1 %2").arg((when.month() - 1) / 3 + 1).arg(when.year());
}

Forecast forecast(const History& history, const std::optional<HardwareBatteryInfo>& info, QDate today) {
    const PredictionEngine::History list(history.begin(), history.end());
    Forecast out;
    out.currentHealth = info && info->healthPercent ? wholePercent(*info->healthPercent) : kDash;
    const auto predicted = PredictionEngine::predictedHealth(12, list);
    out.inTwelveMonths = predicted ? wholePercent(*predicted) : kDash;
    const auto months = history.size() > 4 ? measuredReplacementMonths(list) : std::nullopt;
    out.replacement = months ? replacementLabel(*months, today) : kDash;
    // The hint follows the replacement estimate alone, so it can show beside a twelve-month
    // figure.
    out.showsHint = !months;
    return out;
}

std::optional<QString> contextualTip(const CoachReadings& readings) {
    // Heat is checked before charging, so its tip also shows on battery. A hot Mac without
    // Adaptive Mode falls through to the charging rules, where 91% gets a tip and exactly 90% gets
    // none.
    const bool hot = readings.thermalState == ThermalState::serious || readings.thermalState == ThermalState::critical;
    // Only Adaptive Mode lowers the limit for heat: the tip says so only while it is on.
    if (hot && readings.adaptiveModeEnabled)
        return QStringLiteral(
            "Your Mac is running hot. Adaptive Mode has reduced the charge limit to protect your battery.");
    if (!readings.charging)
        return std::nullopt;
    if (readings.percentage > 90 && !readings.adaptiveModeEnabled)
        return QStringLiteral("Consider enabling Adaptive Mode to automatically cap charging and extend long-term "
                              "battery health.");
    return std::nullopt;
}

Message insightMessage(const PredictionEngine::HealthInsight& insight) {
    switch (insight.severity) {
    case PredictionEngine::InsightSeverity::optimal:
        return {QStringLiteral("checkmark.circle.fill"), QStringLiteral("green"), insight.message};
    case PredictionEngine::InsightSeverity::warning:
        return {QStringLiteral("exclamationmark.circle.fill"), QStringLiteral("orange"), insight.message};
    case PredictionEngine::InsightSeverity::critical:
        break;
    }
    // Critical shares this return with values outside the enumeration, so each path gives a
    // message.
    return {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("red"), insight.message};
}

Message drainMessage(const DrainRecommendation& advice) {
    switch (advice.severity()) {
    case DrainSeverity::normal:
    case DrainSeverity::elevated:
        return {QStringLiteral("bolt.badge.clock.fill"), QStringLiteral("yellow"), advice.message()};
    case DrainSeverity::high:
        return {QStringLiteral("bolt.horizontal.fill"), QStringLiteral("orange"), advice.message()};
    case DrainSeverity::critical:
        break;
    }
    return {QStringLiteral("bolt.fill"), QStringLiteral("red"), advice.message()};
}

std::optional<Badge> drainBadge(const std::optional<PowerDrainReport>& report) {
    if (!report || report->severity == DrainSeverity::normal)
        return std::nullopt;
    // Elevated and high share orange, and only critical is red. A rate of 12.34 reads "12.3W
    // drain".
    return Badge{QString::asprintf("%.1fW drain", report->drainRateWatts),
                 report->severity == DrainSeverity::critical ? QStringLiteral("red") : QStringLiteral("orange")};
}

QString suggestionText(std::optional<int> plugInHour, const QLocale& locale) {
    if (!plugInHour)
        return QStringLiteral(
            "You frequently charge overnight to 100%. A Night Mode schedule can cap this automatically.");
    const QTime time(*plugInHour, 0);
    // QTime takes hours 0 to 23. An hour outside that, such as 24, is written out as "24:00"
    // instead of going through the locale.
    const QString shown = time.isValid() ? platform::shortTime(locale, time) : QStringLiteral("%1:00").arg(*plugInHour);
    return QStringLiteral(
               "You frequently charge overnight to 100% (often from ~%1). A Night Mode schedule can cap this "
               "automatically.")
        .arg(shown);
}

ChargeScheduleRule nightModeRule() {
    ChargeScheduleRule rule;
    rule.id = QUuid::createUuid();
    rule.name = QStringLiteral("Night Mode (AI)");
    rule.daysOfWeek = {1, 2, 3, 4, 5, 6, 7};
    rule.startHour = 23;
    rule.endHour = 7;
    rule.chargeLimit = 50;
    rule.dischargeTarget = std::nullopt;
    rule.isEnabled = true;
    return rule;
}

bool hasNightModeRule(const std::vector<ChargeScheduleRule>& rules) {
    ChargeScheduleRule wanted = nightModeRule();
    return std::any_of(rules.begin(), rules.end(), [&wanted](const ChargeScheduleRule& rule) {
        // nightModeRule makes a new id at each call, so the id is copied over and the other fields
        // decide. A rule edited to a limit of 60 no longer matches, and changing a field in
        // nightModeRule makes rules stored earlier stop matching too.
        wanted.id = rule.id;
        return rule == wanted;
    });
}

} // namespace overviewPage
