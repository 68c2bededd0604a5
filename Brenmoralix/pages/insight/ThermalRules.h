#pragma once

#include "core/contract/BrenmoralixProtocol.h"
#include "core/services/ThermalMonitorService.h"
#include "platform/clock/Scheduler.h"

#include <QString>

#include <vector>

// The rules of the thermal history page. Colours are theme role names (KXTheme::color()).
namespace thermalPage {

using History = std::vector<KXHistorySnapshot>;

// The charts cover the samples of the last 24 hours before `now`, as their titles say.
inline constexpr auto kChartWindow = std::chrono::hours(24);
History lastDay(const History& history, platform::WallTime now);

// The mean of the temperatures above 0 as "32°C"; "--" when no sample has one.
QString averageTemperature(const History& history);
// The worst thermal-state name in the whole history; "--" when none of the four names occurs.
QString peakThermal(const History& history);
QString peakColor(const QString& peak);
QString statusColor(ThermalMonitorService::ThermalState state);
// The temperatures above 0, in history order.
std::vector<double> temperatures(const History& history);

} // namespace thermalPage
