/*
 * Turns readings into drawing coordinates: points for three line charts, a bar height, and the
 * nodes and bands of a power-flow diagram. Y grows downwards, so larger values get smaller y. The
 * line functions share `spacedX` and return nothing for fewer than two readings, which make no
 * line. `sankeyLayout` stands apart and picks one of several shapes from the power source, the
 * charging state and whether the system load is known.
 */
#include "Brenmoralix/pages/insight/ChartGeometry.h"

#include <algorithm>
#include <cmath>

namespace chartGeometry {

namespace {

// Evenly spaced x positions: the first on the left edge, the last on the right edge.
double spacedX(std::size_t index, std::size_t count, double width) {
    // Five points over a width of 100 fall at 0, 25, 50, 75 and 100. A single point would divide
    // by zero, so it goes to the left edge.
    return count > 1 ? width * double(index) / double(count - 1) : 0;
}

constexpr double kNodeWidth = 16;
constexpr double kSourceLeft = 76;
constexpr double kMargin = 12;
constexpr double kSplitGap = 10;
// Keeps a very small flow visible as a band.
constexpr double kMinimumBand = 4;

} // namespace

std::vector<QPointF> sparklinePoints(const std::vector<double>& values, QSizeF size) {
    if (values.size() < 2)
        return {};
    const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
    const double low = *lowest;
    // The range is at least 1, so equal values do not divide by zero and small changes are not
    // stretched to full height. With a height of 100, 80 and 80.5 land at y 100 and 50; a flat
    // series lies on the bottom edge.
    const double range = std::max(*highest, low + 1) - low;
    std::vector<QPointF> points;
    points.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        points.emplace_back(spacedX(i, values.size(), size.width()),
                            size.height() - size.height() * (values[i] - low) / range);
    return points;
}

// A fraction of the height measured from the top, so a worse state is drawn higher. Text that
// matches none of the three names gets the lowest position.
double thermalLoadFraction(const QString& thermalState) {
    if (thermalState == QLatin1String("Fair"))
        return 0.6;
    if (thermalState == QLatin1String("Serious"))
        return 0.3;
    if (thermalState == QLatin1String("Critical"))
        return 0.1;
    return 0.8;
}

std::vector<QPointF> thermalWavePoints(const std::vector<QString>& thermalStates, QSizeF size) {
    if (thermalStates.size() < 2)
        return {};
    std::vector<QPointF> points;
    points.reserve(thermalStates.size());
    for (std::size_t i = 0; i < thermalStates.size(); ++i)
        points.emplace_back(spacedX(i, thermalStates.size(), size.width()),
                            size.height() * thermalLoadFraction(thermalStates[i]));
    return points;
}

// The scale is fixed rather than fitted to the data, so the same temperature has the same height
// in each chart of equal size.
std::vector<ChartPoint> temperaturePoints(const std::vector<double>& temperatures, QSizeF size) {
    if (temperatures.size() < 2)
        return {};
    std::vector<ChartPoint> points;
    points.reserve(temperatures.size());
    const double span = kTemperatureScaleHigh - kTemperatureScaleLow;
    for (std::size_t i = 0; i < temperatures.size(); ++i) {
        const double y = size.height() * (1 - (temperatures[i] - kTemperatureScaleLow) / span);
        const double kept = std::clamp(y, 0.0, size.height());
        // The flag marks a reading that lay off the scale and was moved to the edge, so it can be
        // told from one that truly sits there.
        points.push_back({QPointF(spacedX(i, temperatures.size(), size.width()), kept), kept != y});
    }
    return points;
}

double retentionBarHeight(double health) {
    // Clamping would let a NaN through, so values that are not finite are turned into an empty bar
    // first.
    if (!std::isfinite(health))
        return 0;
    return std::clamp(health * 1.4, 0.0, kRetentionTrackHeight);
}

// The same 0.5 W threshold decides below whether charging gets a band of its own. Negative
// readings count as no flow.
bool hasPowerFlow(double acWatts, double batteryWatts) {
    return acWatts > 0.5 || batteryWatts > 0.5;
}

// Charging from the adapter gives two destinations, or one when the system load is unknown.
// Otherwise one source feeds the system at full height, or stands alone without a known load.
SankeyLayout sankeyLayout(double acWatts, double batteryWatts, bool isCharging, const QString& powerSource,
                          std::optional<double> systemLoad, QSizeF size) {
    const double width = size.width();
    const double usable = std::max(size.height() - 2 * kMargin, 0.0);
    // Mirrors the source's inset on the right: for a width of 400 the destination node starts at
    // 308.
    const double destinationLeft = width - kSourceLeft - kNodeWidth;
    const bool onMains = powerSource == QLatin1String("AC");
    SankeyLayout layout;
    if (onMains && isCharging && batteryWatts > 0.5) {
        layout.split = true;
        // The divisor never goes below 1 W, so an idle or missing adapter reading cannot blow up
        // the band heights.
        const double total = acWatts >= 1 ? acWatts : 1;
        double chargeHeight = std::max(usable * batteryWatts / total, kMinimumBand);
        if (!systemLoad) {
            // Battery watts above the adapter's would exceed the usable height, so the band is
            // capped there. Source and destination share one top, which keeps this band level.
            chargeHeight = std::min(chargeHeight, std::max(usable, kMinimumBand));
            const double top = kMargin + (usable - chargeHeight) / 2;
            layout.source = {QRectF(kSourceLeft, top, kNodeWidth, chargeHeight), acWatts, QStringLiteral("AC Adapter"),
                             QStringLiteral("blue")};
            const QRectF chargeRect(destinationLeft, top, kNodeWidth, chargeHeight);
            layout.destinations = {{chargeRect, batteryWatts, QStringLiteral("Charging"), QStringLiteral("charge")}};
            layout.bands = {{top, top + chargeHeight, top, top + chargeHeight, QStringLiteral("orange")}};
            return layout;
        }
        // A negative load is shown as 0 W, yet its band still gets the minimum height.
        const double system = std::max(*systemLoad, 0.0);
        double systemHeight = std::max(usable * system / total, kMinimumBand);
        // The two bands fill at most the usable height (the gap between them may reach into the
        // margins). Battery watts above the adapter's, or an adapter under 1 W, would draw the
        // charging band past the card: then the two share the usable height in their proportion.
        const double room = std::max(usable, 2 * kMinimumBand);
        // With a usable height of 100, an adapter at 40 W, a system at 20 W and a battery at 40 W
        // ask for 50 and 100. Scaled by 2/3, they get about 33.3 and 66.7.
        if (systemHeight + chargeHeight > room) {
            const double scale = room / (systemHeight + chargeHeight);
            // `room` holds at least two minimum bands, so the clamp's bounds cannot cross and the
            // charging band keeps its minimum too.
            systemHeight = std::clamp(systemHeight * scale, kMinimumBand, room - kMinimumBand);
            chargeHeight = room - systemHeight;
        }
        // In that example the source is 110 high with the gap and starts at 7, reaching 5 into the
        // margin, while the destinations start at 12. The bands therefore slope slightly.
        const double sourceHeight = systemHeight + kSplitGap + chargeHeight;
        const double sourceTop = kMargin + (usable - sourceHeight) / 2;
        layout.source = {QRectF(kSourceLeft, sourceTop, kNodeWidth, sourceHeight), acWatts,
                         QStringLiteral("AC Adapter"), QStringLiteral("blue")};
        const QRectF systemRect(destinationLeft, kMargin, kNodeWidth, systemHeight);
        const QRectF chargeRect(destinationLeft, kMargin + systemHeight + kSplitGap, kNodeWidth, chargeHeight);
        layout.destinations = {{systemRect, system, QStringLiteral("System"), QStringLiteral("teal")},
                               {chargeRect, batteryWatts, QStringLiteral("Charging"), QStringLiteral("charge")}};
        // The gap is repeated on the source side, so each band is equally high at both ends.
        layout.bands = {
            {sourceTop, sourceTop + systemHeight, systemRect.top(), systemRect.bottom(), QStringLiteral("teal")},
            {sourceTop + systemHeight + kSplitGap, sourceTop + sourceHeight, chargeRect.top(), chargeRect.bottom(),
             QStringLiteral("orange")}};
        return layout;
    }
    const QString color = onMains ? QStringLiteral("blue") : QStringLiteral("orange");
    const double sourceWatts = onMains ? acWatts : batteryWatts;
    layout.source = {QRectF(kSourceLeft, kMargin, kNodeWidth, usable), sourceWatts,
                     onMains ? QStringLiteral("AC Adapter") : QStringLiteral("Battery"), color};
    // Without a known load only the source node is drawn, with no destination and no band.
    if (!systemLoad)
        return layout;
    layout.destinations = {{QRectF(destinationLeft, kMargin, kNodeWidth, usable), std::max(*systemLoad, 0.0),
                            QStringLiteral("System"), QStringLiteral("teal")}};
    // A lone flow fills the usable height whatever its watts, as there is nothing to compare it
    // with.
    layout.bands = {{kMargin, kMargin + usable, kMargin, kMargin + usable, color}};
    return layout;
}

// Wraps each point in a QVariant, which lets QML read the list; the order is kept.
QVariantList pointList(const std::vector<QPointF>& points) {
    QVariantList list;
    list.reserve(qsizetype(points.size()));
    for (const QPointF& point : points)
        list.append(point);
    return list;
}

} // namespace chartGeometry
