/*
 * Turns the stored inputs and the battery's hardware facts into the texts, cards and chart points
 * the overview page binds to. The getters work on demand: they hand the current values to the
 * rules in overviewPage and pack the answers for QML. The `changed` signal also drops the cached
 * coach findings, so the next getter that needs them works them out again. Requests leave as
 * signals: a hardware read when the page appears, and a schedule rule when the user accepts the
 * offer.
 */
#include "Brenmoralix/pages/insight/OverviewPageModel.h"

#include "Brenmoralix/pages/insight/ChartGeometry.h"
#include "Brenmoralix/pages/insight/OverviewRules.h"

#include "core/contract/PowerDrainModels.h"
#include "core/services/PredictionEngine.h"

#include <QVariantMap>

#include <utility>

namespace {

using ThermalState = ThermalMonitorService::ThermalState;

QVariantMap message(const overviewPage::Message& m) {
    return {{QStringLiteral("icon"), m.icon}, {QStringLiteral("color"), m.color}, {QStringLiteral("text"), m.text}};
}

} // namespace

// Drain advice stays out of hasHealthContent, so coachIdle has to check it separately. A due
// suggestion does count, although it adds no message of its own.
struct OverviewPageModel::Coach {
    std::optional<QString> tip;
    QList<PredictionEngine::HealthInsight> insights;
    std::optional<PredictionEngine::ChargingPattern> pattern;
    std::optional<double> rate;
    std::optional<PowerDrainReport> drain;
    std::vector<DrainRecommendation> advice;
    bool suggestionDue() const { return pattern && pattern->suggestNightSchedule; }
    bool hasHealthContent() const { return !insights.isEmpty() || tip || suggestionDue(); }
};

OverviewPageModel::OverviewPageModel(std::function<QDate()> today, QObject* parent)
    : PageViewModel(parent), today_(std::move(today)) {
    // Connected first, so it runs before any view reads the new values.
    connect(this, &PageViewModel::changed, this, [this] { coach_.reset(); });
}

void OverviewPageModel::setHardwareInfo(const std::optional<HardwareBatteryInfo>& info) {
    checkQueue();
    // Equal facts return without a signal, so a repeated read that finds nothing new leaves the
    // bindings alone.
    if (info == hardwareInfo_)
        return;
    hardwareInfo_ = info;
    emit changed();
}

namespace {
// Copies just the fields the status rules use, which keeps those rules free of the page's input
// type.
overviewPage::Status statusOf(const OverviewInputs& in) {
    overviewPage::Status s;
    s.percentage = in.percentage;
    s.charging = in.charging;
    s.timeToFull = in.timeToFull;
    s.timeToEmpty = in.timeToEmpty;
    s.timeToLimit = in.timeToLimit;
    s.limitEnabled = in.limitEnabled;
    s.chargeLimit = in.chargeLimit;
    s.precisionHold = in.precisionHold;
    s.nativeLimit = in.nativeLimit;
    s.overrideReason = in.overrideReason;
    return s;
}
} // namespace

QString OverviewPageModel::statusText() const {
    return overviewPage::statusText(statusOf(inputs()));
}
QString OverviewPageModel::overrideBanner() const {
    return overviewPage::overrideBanner(statusOf(inputs()));
}
QString OverviewPageModel::limitCaption() const {
    return overviewPage::limitCaption(inputs().chargeLimit);
}
QString OverviewPageModel::stripLimit() const {
    return overviewPage::stripLimit(statusOf(inputs()));
}
QString OverviewPageModel::stripTime() const {
    return overviewPage::stripTime(statusOf(inputs()));
}

QString OverviewPageModel::thermalName() const {
    return overviewPage::thermalName(ThermalState(inputs().thermalState));
}
QString OverviewPageModel::thermalColor() const {
    return overviewPage::thermalColor(ThermalState(inputs().thermalState));
}

QVariantList OverviewPageModel::cards() const {
    QVariantList list;
    // The rate comes from the coach's findings, so reading the cards can set off that whole
    // computation.
    for (const overviewPage::Card& card : overviewPage::cards(hardwareInfo_, coach().rate))
        list.append(QVariantMap{{QStringLiteral("icon"), card.icon},
                                {QStringLiteral("label"), card.label},
                                {QStringLiteral("value"), card.value},
                                {QStringLiteral("sub"), card.sub},
                                {QStringLiteral("color"), card.color},
                                {QStringLiteral("index"), card.index},
                                {QStringLiteral("isPulsing"), card.isPulsing}});
    return list;
}

QString OverviewPageModel::trendTitle() const {
    return overviewPage::trend(inputs().history).title;
}

QVariantList OverviewPageModel::trendLine() const {
    return chartGeometry::pointList(
        chartGeometry::sparklinePoints(overviewPage::trend(inputs().history).charges, QSizeF(1, 1)));
}

QVariantList OverviewPageModel::trendArea() const {
    std::vector<QPointF> area =
        chartGeometry::sparklinePoints(overviewPage::trend(inputs().history).charges, QSizeF(1, 1));
    if (area.empty())
        return {};
    // Closes the line into a shape to fill: down to the bottom edge at y = 1, back along it, and
    // up to the start. A line from (0, 0.2) to (1, 0.6) gains (1, 1), (0, 1) and (0, 0.2). The
    // right corner must come first, while back() is still the line's last point.
    area.emplace_back(area.back().x(), 1);
    area.emplace_back(area.front().x(), 1);
    area.push_back(area.front());
    return chartGeometry::pointList(area);
}

QStringList OverviewPageModel::trendDates() const {
    const auto dates = overviewPage::trend(inputs().history).dates;
    return QStringList(dates.begin(), dates.end());
}

QVariantList OverviewPageModel::forecastStats() const {
    // The date is asked for at each reading, so `today_` must hold a callable: calling an empty
    // std::function throws.
    const auto f = overviewPage::forecast(inputs().history, hardwareInfo_, today_());
    const auto stat = [](const QString& label, const QString& value, const QString& color) {
        return QVariantMap{
            {QStringLiteral("label"), label}, {QStringLiteral("value"), value}, {QStringLiteral("color"), color}};
    };
    return {stat(QStringLiteral("Current Health"), f.currentHealth, QStringLiteral("green")),
            stat(QStringLiteral("In 12 Months"), f.inTwelveMonths, QStringLiteral("warning")),
            stat(QStringLiteral("Est. Replacement"), f.replacement, QStringLiteral("secondary"))};
}

bool OverviewPageModel::forecastHint() const {
    return overviewPage::forecast(inputs().history, hardwareInfo_, today_()).showsHint;
}

// Fills the cache on first use. The reference points into the cache, which the next `changed`
// drops, so callers use it at once and don't keep it.
const OverviewPageModel::Coach& OverviewPageModel::coach() const {
    if (coach_)
        return *coach_;
    const Inputs& in = inputs();
    const PredictionEngine::History history(in.history.begin(), in.history.end());
    auto c = std::make_shared<Coach>();
    c->tip = overviewPage::contextualTip(
        {ThermalState(in.thermalState), in.charging, in.percentage, in.adaptiveModeEnabled});
    // At most two insights, so together with the tip there are no more than three messages.
    c->insights = PredictionEngine::generateInsights(history).mid(0, 2);
    c->pattern = PredictionEngine::analyzeChargingPatterns(history);
    c->rate = PredictionEngine::degradationRatePerMonth(history);
    c->drain = PowerDrainReport::fromJSON(in.powerDrainJSON);
    // A normal drain leaves `advice` empty, which coachIdle reads as nothing to report.
    if (c->drain && c->drain->severity != DrainSeverity::normal)
        c->advice = PowerDrainEngine::generateDrainInsights(*c->drain);
    coach_ = std::move(c);
    return *coach_;
}

QVariantList OverviewPageModel::coachMessages() const {
    const Coach& c = coach();
    QVariantList list;
    // With only a suggestion due, this check passes and the list still comes back empty: the offer
    // has its own properties.
    if (!c.hasHealthContent())
        return list;
    if (c.tip)
        list.append(message({QStringLiteral("lightbulb.fill"), QStringLiteral("orange"), *c.tip}));
    for (const auto& insight : c.insights)
        list.append(message(overviewPage::insightMessage(insight)));
    return list;
}

bool OverviewPageModel::coachIdle() const {
    const Coach& c = coach();
    return !c.hasHealthContent() && c.advice.empty();
}

// The text and the colour are separate properties but come from the same rule, so both are empty
// when there is no badge.
QString OverviewPageModel::drainBadge() const {
    const auto badge = overviewPage::drainBadge(coach().drain);
    return badge ? badge->text : QString();
}

QString OverviewPageModel::drainBadgeColor() const {
    const auto badge = overviewPage::drainBadge(coach().drain);
    return badge ? badge->color : QString();
}

QVariantList OverviewPageModel::drainMessages() const {
    QVariantList list;
    for (const DrainRecommendation& advice : coach().advice)
        list.append(message(overviewPage::drainMessage(advice)));
    return list;
}

QString OverviewPageModel::powerStateText() const {
    if (inputs().charging)
        return tr("Charging");
    // A source other than "AC" reads as battery power.
    return inputs().powerSource == QLatin1String("AC") ? tr("On Power Adapter") : tr("On Battery");
}

bool OverviewPageModel::suggestionDue() const {
    return coach().suggestionDue();
}

QString OverviewPageModel::suggestionText() const {
    const Coach& c = coach();
    // Without a pattern or a typical hour, the rule falls back to its general wording.
    return overviewPage::suggestionText(c.pattern ? c.pattern->typicalPlugInHour : std::nullopt);
}

// `created_` answers at once after the user accepts, before the inputs carry the new rule. When
// the page appears again it is cleared, and the schedule alone decides.
bool OverviewPageModel::suggestionCreated() const {
    return created_ || overviewPage::hasNightModeRule(inputs().scheduleRules);
}

void OverviewPageModel::appeared() {
    checkQueue();
    // A page built afresh starts with the offer's buttons, and reads the battery's facts again. Until
    // the read answers, a page shown before keeps the facts it had, which change over weeks: a return
    // redrew every card with placeholders, and then again with the same facts, in its first frames.
    if (std::exchange(created_, false))
        emit changed();
    emit hardwareReadRequested();
}

void OverviewPageModel::createNightModeRule() {
    checkQueue();
    // A rule already in the schedule isn't requested again, but `created_` is set either way so
    // that the offer shows as done.
    if (!overviewPage::hasNightModeRule(inputs().scheduleRules))
        emit ruleCreationRequested(overviewPage::nightModeRule());
    created_ = true;
    emit changed();
}
