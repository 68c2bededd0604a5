#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QVariantList>

#include <optional>
#include <vector>

// The geometry of the insight pages' drawn charts, computed here so that the views only draw it.
// Every function takes the drawing area's size; y grows downwards from the top edge.
namespace chartGeometry {

// The newest `count` values of `all` (all of them when there are fewer), oldest first.
template <class T> std::vector<T> newest(const std::vector<T>& all, std::size_t count) {
    const std::size_t first = all.size() > count ? all.size() - count : 0;
    return std::vector<T>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
}

// The battery-trend line: the lowest value on the bottom edge, the highest on the top edge, over a
// range of at least one point; evenly spaced from the left to the right edge. Fewer than two values
// give no points.
std::vector<QPointF> sparklinePoints(const std::vector<double>& values, QSizeF size);

// The thermal-load wave: each state's height by its name (hotter higher); unknown names as nominal.
double thermalLoadFraction(const QString& thermalState);
std::vector<QPointF> thermalWavePoints(const std::vector<QString>& thermalStates, QSizeF size);

// The battery-temperature line on its fixed scale; a temperature outside the scale is drawn on the
// edge it passed and marked, so the line never leaves its card.
inline constexpr double kTemperatureScaleLow = 20;
inline constexpr double kTemperatureScaleHigh = 50;
struct ChartPoint {
    QPointF position;
    bool clamped = false;
    bool operator==(const ChartPoint&) const = default;
};
std::vector<ChartPoint> temperaturePoints(const std::vector<double>& temperatures, QSizeF size);

// The retention bar of one sample: its height on the 140-point track, kept within the track (a
// health above 100 fills it, a negative one leaves it empty).
inline constexpr double kRetentionTrackHeight = 140;
double retentionBarHeight(double health);

// The power-flow diagram. Nodes are 16 points wide; bands join the source node's right edge to a
// destination node's left edge.
struct SankeyNode {
    QRectF rect;
    double watts = 0;
    QString name;
    QString color; // a theme role: "blue", "orange", "teal", "charge"
};
struct SankeyBand {
    double sourceTop = 0, sourceBottom = 0;
    double destinationTop = 0, destinationBottom = 0;
    QString color;
};
struct SankeyLayout {
    bool split = false;
    SankeyNode source;
    std::vector<SankeyNode> destinations;
    std::vector<SankeyBand> bands;
};
// Whether there is any flow to draw (either reading above half a watt).
bool hasPowerFlow(double acWatts, double batteryWatts);
// Split mode (mains, charging, battery above half a watt): the source feeds the system and the
// battery, bands proportional to their watts, each at least 4 points, and together never taller
// than the card whatever the readings. Otherwise one full-height band from the source to the system.
// The system is drawn only from `systemLoad`, a measured load: the adapter's figure is its rating,
// not what the system draws. Without one there is no system node and no band to it (in split mode
// the charging band alone, from a source node as high as it).
SankeyLayout sankeyLayout(double acWatts, double batteryWatts, bool isCharging, const QString& powerSource,
                          std::optional<double> systemLoad, QSizeF size);

// Points as the views' shapes take them.
QVariantList pointList(const std::vector<QPointF>& points);

} // namespace chartGeometry
