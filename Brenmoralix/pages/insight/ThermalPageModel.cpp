/*
 * Picks one of two charts over the last day's samples and hands it to QML as a line, a filled area
 * and marks. One flag selects the chart, and line(), area() and placeholder() all build on
 * points(), so they switch together. The metrics take another path: average and peak read the
 * whole history, the status only the current state.
 */
#include "Brenmoralix/pages/insight/ThermalPageModel.h"

#include "Brenmoralix/pages/insight/ChartGeometry.h"
#include "Brenmoralix/pages/insight/ThermalRules.h"

#include "core/services/ThermalMonitorService.h"

#include <utility>

ThermalPageModel::ThermalPageModel(Now now, QObject* parent) : PageViewModel(parent), now_(std::move(now)) {}

QString ThermalPageModel::chartTitle() const {
    return showsTemperature_ ? QStringLiteral("Battery Temperature (Last 24h)")
                             : QStringLiteral("System Thermal Load (Last 24h)");
}

std::vector<QPointF> ThermalPageModel::points() const {
    // The clock is read on each call, so the window moves on even when the history stays the same.
    const auto day = thermalPage::lastDay(inputs().history, now_());
    if (showsTemperature_) {
        std::vector<QPointF> positions;
        // A 1 by 1 size makes the positions unit coordinates. The clamped flag is dropped here;
        // clampedMarks() repeats the same steps to recover it, so both must filter and scale alike
        // for marks to sit on the line.
        for (const auto& point : chartGeometry::temperaturePoints(thermalPage::temperatures(day), QSizeF(1, 1)))
            positions.push_back(point.position);
        return positions;
    }
    std::vector<QString> states;
    for (const KXHistorySnapshot& sample : day)
        states.push_back(sample.thermalState);
    return chartGeometry::thermalWavePoints(states, QSizeF(1, 1));
}

QString ThermalPageModel::placeholder() const {
    if (!points().empty())
        return {};
    return showsTemperature_ ? QStringLiteral("Collecting temperature data…")
                             : QStringLiteral("Baseline established. Analyzing thermal patterns...");
}

QVariantList ThermalPageModel::line() const {
    return chartGeometry::pointList(points());
}

QVariantList ThermalPageModel::area() const {
    std::vector<QPointF> outline = points();
    // Must come before the corners are added, or an empty chart would still give a shape to fill.
    if (outline.empty())
        return {};
    // Y grows downwards, so 1 is the bottom edge: the outline runs from bottom left along the
    // curve to bottom right and back.
    outline.insert(outline.begin(), QPointF(0, 1));
    outline.emplace_back(1, 1);
    outline.emplace_back(0, 1);
    return chartGeometry::pointList(outline);
}

QVariantList ThermalPageModel::clampedMarks() const {
    QVariantList marks;
    if (!showsTemperature_)
        return marks;
    const auto day = thermalPage::lastDay(inputs().history, now_());
    for (const auto& point : chartGeometry::temperaturePoints(thermalPage::temperatures(day), QSizeF(1, 1)))
        if (point.clamped)
            marks.append(point.position);
    return marks;
}

QString ThermalPageModel::averageTemperature() const {
    return thermalPage::averageTemperature(inputs().history);
}
QString ThermalPageModel::peak() const {
    return thermalPage::peakThermal(inputs().history);
}
QString ThermalPageModel::peakColor() const {
    // Goes by the displayed name, so the "--" of a history without known states comes out as
    // secondary.
    return thermalPage::peakColor(peak());
}

QString ThermalPageModel::status() const {
    return ThermalMonitorService::rawValue(ThermalMonitorService::ThermalState(inputs().thermalState));
}
QString ThermalPageModel::statusColor() const {
    return thermalPage::statusColor(ThermalMonitorService::ThermalState(inputs().thermalState));
}

// The history is requested on every appearance, even when the thermal chart was already chosen and
// nothing is announced.
void ThermalPageModel::appeared() {
    checkQueue();
    // Announced only when it differs: a change of the page has every binding of it read again.
    if (std::exchange(showsTemperature_, false))
        emit changed();
    emit historyFetchRequested();
}

void ThermalPageModel::showTemperature(bool temperature) {
    checkQueue();
    if (temperature == showsTemperature_)
        return;
    // Set before the signal, as bindings read the chart again in response to it.
    showsTemperature_ = temperature;
    emit changed();
}
