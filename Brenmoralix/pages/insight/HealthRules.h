#pragma once

#include "Brenmoralix/pages/insight/HardwareBatteryInfo.h"

#include "core/contract/BrenmoralixProtocol.h"
#include "platform/clock/Scheduler.h"

#include <QLocale>
#include <QString>
#include <QTimeZone>

#include <optional>
#include <vector>

// The rules of the health trends page. Colours are theme role names (KXTheme::color()).
namespace healthPage {

using History = std::vector<KXHistorySnapshot>;

QString rateText(std::optional<double> ratePerMonth);
QString rateVerdict(std::optional<double> ratePerMonth);
QString rateColor(std::optional<double> ratePerMonth);
// The battery's own health when it gives one, else the newest sample's; "—" with neither.
QString currentHealth(const std::optional<HardwareBatteryInfo>& info, const History& history);

struct ForecastInputs {
    std::optional<platform::WallTime> eightyPercentDate; // the service's forecast
    double confidence = 0;
};
inline constexpr double kConfidentForecast = 0.3;
// The service's date when it is confident of one, else the measured months to 80 % health; "—"
// when the history measures none (the fixed answers for a short history are no forecast).
QString forecastValue(const ForecastInputs& forecast, const History& history, const QLocale& locale = QLocale(),
                      const QTimeZone& zone = QTimeZone::systemTimeZone());
// The line under the forecast says what the figure above it is: the date, the months measured from
// the history, or that there is not enough history for either.
QString forecastDetail(const ForecastInputs& forecast, const History& history);

// The retention chart: the newest 12 samples, oldest first, each a bar and its date.
inline constexpr std::size_t kRetentionSamples = 12;
struct RetentionBar {
    double height = 0;
    bool healthy = false; // above 90: drawn with the healthy gradient
    QString date;
};
std::vector<RetentionBar> retentionBars(const History& history, const QTimeZone& zone = QTimeZone::systemTimeZone());

} // namespace healthPage
