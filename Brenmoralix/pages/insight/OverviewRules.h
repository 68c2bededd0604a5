#pragma once

#include "Brenmoralix/pages/insight/HardwareBatteryInfo.h"

#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/ChargeScheduleRule.h"
#include "core/contract/PowerDrainModels.h"
#include "core/services/PredictionEngine.h"
#include "core/services/ThermalMonitorService.h"

#include <QDate>
#include <QLocale>
#include <QPointF>
#include <QString>
#include <QTimeZone>

#include <optional>
#include <vector>

// The rules of the overview page: its header, quick-status strip and metric cards, the battery
// trend and forecast, and the coach. Colours are theme role names (KXTheme::color()).
namespace overviewPage {

using History = std::vector<KXHistorySnapshot>;

// Percentage points of health lost from the design capacity (never below 0); nothing without the
// battery's facts or without a design capacity to measure against.
std::optional<double> healthDeficit(const std::optional<HardwareBatteryInfo>& info);
QString degradationColor(const std::optional<HardwareBatteryInfo>& info);
QString rateColor(std::optional<double> ratePerMonth);

struct Card {
    QString icon;
    QString label;
    QString value;
    QString sub;
    QString color;
    int index = 0;
    bool isPulsing = false;
    bool operator==(const Card&) const = default;
};
std::vector<Card> cards(const std::optional<HardwareBatteryInfo>& info, std::optional<double> ratePerMonth);

struct Status {
    double percentage = 0;
    bool charging = false;
    qint64 timeToFull = -1; // minutes; below 1: no estimate
    qint64 timeToEmpty = -1;
    qint64 timeToLimit = -1;
    bool limitEnabled = true; // the charge-limit switch
    double chargeLimit = 80;
    bool precisionHold = false;
    int nativeLimit = 0; // macOS's own limit; 0 when none was read
    QString overrideReason;
};
QString statusText(const Status& status);
// The override banner's text; empty (no banner) without a reason.
QString overrideBanner(const Status& status);
// The quick-status strip's time: to empty on battery, to full while charging; "—" without one.
QString stripTime(const Status& status);
QString stripLimit(const Status& status);
QString limitCaption(double chargeLimit);
QString thermalName(ThermalMonitorService::ThermalState state);
QString thermalColor(ThermalMonitorService::ThermalState state);

// The battery-trend chart over the newest 30 samples.
inline constexpr std::size_t kTrendSamples = 30;
struct Trend {
    QString title;               // "Last n readings"
    std::vector<double> charges; // oldest first
    // The date row: the first, the middle (more than 2 samples only) and the last sample's date.
    std::vector<QString> dates;
};
Trend trend(const History& history, const QTimeZone& zone = QTimeZone::systemTimeZone());

// The forecast card's three figures and its hint.
struct Forecast {
    QString currentHealth;
    QString inTwelveMonths;
    QString replacement;
    bool showsHint = false;
};
// The months until health reaches 80 % when the history measures them; nothing where the forecast
// would only give its fixed answer for too short a history or no measurable loss.
std::optional<int> measuredReplacementMonths(const PredictionEngine::History& history);
// "Due soon" below one month, else the calendar quarter `months` months after `today` ("Q3 2027").
QString replacementLabel(int months, QDate today);
Forecast forecast(const History& history, const std::optional<HardwareBatteryInfo>& info, QDate today);

// The coach.
struct Message {
    QString icon;
    QString color;
    QString text;
    bool operator==(const Message&) const = default;
};
struct CoachReadings {
    ThermalMonitorService::ThermalState thermalState = ThermalMonitorService::ThermalState::nominal;
    bool charging = false;
    double percentage = 0;
    bool adaptiveModeEnabled = false;
};
std::optional<QString> contextualTip(const CoachReadings& readings);
Message insightMessage(const PredictionEngine::HealthInsight& insight);
Message drainMessage(const DrainRecommendation& advice);
struct Badge {
    QString text;
    QString color;
};
std::optional<Badge> drainBadge(const std::optional<PowerDrainReport>& report);
QString suggestionText(std::optional<int> plugInHour, const QLocale& locale = QLocale());
// The overnight rule the coach offers, with a fresh id.
ChargeScheduleRule nightModeRule();
// Whether `rules` already hold that rule (any id): the offer then shows as done and adds nothing.
bool hasNightModeRule(const std::vector<ChargeScheduleRule>& rules);

} // namespace overviewPage
