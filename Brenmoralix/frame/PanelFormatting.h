#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

// What the menu-bar panel, the status widget and the overview header show, as plain functions of
// the model's values, so that every rule is checked without drawing anything. Colours are given as
// the role names that KXTheme::color() resolves.
namespace panel {

// Minutes as a time label: "45m" below an hour, "2h 15m" from an hour on; never padded, hours not
// capped.
QString formatTime(qint64 minutes);

struct TimeInputs {
    bool isCharging = false;
    bool isAppleRecommendedModeEnabled = false;
    qint64 timeToFull = 0;  // minutes; below 1: no estimate
    qint64 timeToEmpty = 0; // minutes; below 1: no estimate
    qint64 timeToLimit = 0; // minutes; below 1: no estimate
    bool isOnMains = false; // the power source is the adapter ("AC")
};
// The line under the charge arc. Idle without an estimate it names where the power comes from:
// a Mac held idle at its limit on the adapter is not running on battery.
QString timeLabel(const TimeInputs& in);

// A percentage as the ring and the widgets show it: the whole part, truncated toward zero, and
// "%" ("79%" for 79.9). A value that is not finite shows "--%".
QString percentLabel(double percentage);

// Where the ring's fill ends, as a fraction of the circle measured from the bottom: 0.1 (nothing)
// for 0 or less, 0.9 (the whole track) for 100 or more.
double arcFillEnd(double percentage);

struct Tile {
    QString icon;
    QString label;
    QString value;
    QString sub;
    QString colorRole;
    bool operator==(const Tile&) const = default;
};

// The four tiles of the metric grid, in their order.
Tile degradationTile(std::optional<double> ratePerMonth);
Tile thermalTile(const QString& thermalStateName); // "Nominal", "Fair", "Serious", "Critical"
// The battery's cycle count as read from it; no tile when the battery did not give one (a dash
// that never changes would only stand in the way).
std::optional<Tile> cyclesTile(std::optional<qint64> cycleCount);
// On mains the adapter's rating; where the adapter gives none (a laptop's mains adapter), what is
// measured coming from the wall, the battery's charging power; a dash where nothing is measured.
Tile powerTile(const QString& powerSource, double acWatts, double batteryWatts, bool isCharging = false);
// The degradation tile's colour, from the rate as the tile shows it (one decimal), so that text and
// colour agree: green for no rate or under 1 point a month, warning up to 2, danger from 2 on (and
// for a rate that is not a number).
QString healthColorRole(std::optional<double> ratePerMonth);

// The limit slider: 50 to 100 in whole percent.
inline constexpr double kLimitSliderMin = 50;
inline constexpr double kLimitSliderMax = 100;
inline constexpr double kLimitSliderStep = 1;
// Tick marks of a slider from `min` to `max` in `step`s, both ends included; 0 for a step that
// gives no finite count.
int tickMarkCount(double min, double max, double step);
// A slider value as the control reports it: the nearest tick inside the range.
double snapToTick(double value, double min, double max, double step);
// The limit as the slider row shows it ("80%"), truncated toward zero.
QString limitLabel(double limit);

// The quick-charge button as it reads while the temporary full charge is on or off.
struct QuickChargeLook {
    QString symbol;
    QString title;
    QString colorRole;
    bool operator==(const QuickChargeLook&) const = default;
};
QuickChargeLook quickChargeLook(bool isTemporaryOverrideEnabled);

// The fixed limits of the footer's gear menu, in their order.
struct ThresholdItem {
    QString title;
    double limit = 0;
    bool operator==(const ThresholdItem&) const = default;
};
const std::vector<ThresholdItem>& thresholdItems();

// The medium status widget's time line.
QString widgetTimeString(bool isCharging, qint64 timeToLimit, qint64 timeToFull);

} // namespace panel
