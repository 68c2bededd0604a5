/*
 * Filters the history and reduces it to the page's texts and colours. State names are the link
 * between the parts: the peak is found by name, and both colour functions go through one name
 * table.
 */
#include "Brenmoralix/pages/insight/ThermalRules.h"

#include <array>

namespace thermalPage {

History lastDay(const History& history, platform::WallTime now) {
    const platform::WallTime from = now - kChartWindow;
    History window;
    // Both ends count, and samples stamped later than now are left out. Each sample is tested, so
    // the history need not be sorted.
    for (const KXHistorySnapshot& sample : history)
        if (sample.timestamp >= from && sample.timestamp <= now)
            window.push_back(sample);
    return window;
}

std::vector<double> temperatures(const History& history) {
    std::vector<double> values;
    // A temperature of 0 or less counts as no reading: 30, 0 and 34 average to 32, not 21.
    for (const KXHistorySnapshot& sample : history)
        if (sample.temperature > 0)
            values.push_back(sample.temperature);
    return values;
}

QString averageTemperature(const History& history) {
    const std::vector<double> values = temperatures(history);
    if (values.empty())
        return QStringLiteral("--");
    double sum = 0;
    for (double value : values)
        sum += value;
    return QString::asprintf("%.0f°C", sum / double(values.size()));
}

QString peakThermal(const History& history) {
    static const std::array<QString, 4> worstFirst{QStringLiteral("Critical"), QStringLiteral("Serious"),
                                                   QStringLiteral("Fair"), QStringLiteral("Nominal")};
    // The names form the outer loop, so one "Critical" sample wins wherever it stands; with the
    // loops swapped, the earliest known state would win.
    for (const QString& name : worstFirst)
        for (const KXHistorySnapshot& sample : history)
            if (sample.thermalState == name)
                return name;
    return QStringLiteral("--");
}

QString peakColor(const QString& peak) {
    if (peak == QLatin1String("Critical"))
        return QStringLiteral("red");
    if (peak == QLatin1String("Serious"))
        return QStringLiteral("orange");
    if (peak == QLatin1String("Fair"))
        return QStringLiteral("green");
    if (peak == QLatin1String("Nominal"))
        return QStringLiteral("blue");
    return QStringLiteral("secondary");
}

QString statusColor(ThermalMonitorService::ThermalState state) {
    return peakColor(ThermalMonitorService::rawValue(state));
}

} // namespace thermalPage
