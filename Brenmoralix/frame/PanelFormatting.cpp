/*
 * Turns battery, power and slider readings into the texts, colour role names and numbers a panel
 * displays. The functions keep no state between calls; the one stored object is a constant list of
 * limits. Some build on others: the time labels go through formatTime, limitLabel through
 * percentLabel, the degradation tile takes its colour from healthColorRole, and snapToTick asks
 * tickMarkCount where the last tick lies. Missing estimates and readings give way to a plain
 * phrase, a dash or no tile.
 */
#include "Brenmoralix/frame/PanelFormatting.h"

#include "platform/text/TextForms.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace panel {

QString formatTime(qint64 minutes) {
    // Below an hour the minutes are the whole value (for 0...59 the same as the remainder, and a
    // negative count stays the count it is rather than losing its hours).
    if (minutes < 60)
        return QStringLiteral("%1m").arg(minutes);
    // 135 gives "2h 15m"; a full hour keeps its zero minutes, so 60 gives "1h 0m".
    return QStringLiteral("%1h %2m").arg(minutes / 60).arg(minutes % 60);
}

QString timeLabel(const TimeInputs& in) {
    if (!in.isCharging) {
        if (in.timeToEmpty >= 1)
            return formatTime(in.timeToEmpty) + QStringLiteral(" remaining");
        return in.isOnMains ? QStringLiteral("On power adapter") : QStringLiteral("On battery");
    }
    // The limit estimate counts only while the mode is on. With it off, timeToLimit 20 and
    // timeToFull 50 read "50m to full".
    if (in.isAppleRecommendedModeEnabled && in.timeToLimit >= 1)
        return formatTime(in.timeToLimit) + QStringLiteral(" to limit");
    if (in.timeToFull >= 1)
        return formatTime(in.timeToFull) + QStringLiteral(" to full");
    return QStringLiteral("Charging...");
}

QString percentLabel(double percentage) {
    // Converting a double outside the range of qint64 is undefined, so such values leave here. The
    // maximum rounds up to 2^63 as a double, hence >= and not >.
    if (!std::isfinite(percentage) || std::abs(percentage) >= double(std::numeric_limits<qint64>::max()))
        return QStringLiteral("--%");
    return QStringLiteral("%1%").arg(static_cast<qint64>(std::trunc(percentage)));
}

double arcFillEnd(double percentage) {
    const double p = percentage / 100.0;
    // Written as a negated test because NaN fails every ordering comparison. Past it, 50 percent
    // gives 0.1 + 0.8 * 0.5 = 0.5, and infinity is capped at 0.9.
    if (!(p > 0)) // also a percentage that is not a number
        return 0.1;
    return 0.1 + 0.8 * std::min(p, 1.0);
}

namespace {

// Shared by the tile's text and its colour rule; both must format alike for the colour to match
// the figure shown.
QString degradationText(double ratePerMonth) {
    return platform::fixedDecimal(ratePerMonth, 1);
}

} // namespace

QString healthColorRole(std::optional<double> ratePerMonth) {
    if (!ratePerMonth)
        return QStringLiteral("green");
    // The value read back from its text: -0.99 shows as -1.0 and takes the colour of -1.0.
    bool readable = false;
    // A rate of 1.96 shows as 2.0 and so counts as danger, not warning. If the text can't be
    // parsed back, the raw rate decides.
    const double shown = degradationText(*ratePerMonth).toDouble(&readable);
    const double magnitude = readable ? std::abs(shown) : std::abs(*ratePerMonth);
    if (magnitude < 1)
        return QStringLiteral("green");
    if (magnitude < 2)
        return QStringLiteral("warning");
    return QStringLiteral("danger"); // 2 or more, and NaN (no comparison holds for it)
}

Tile degradationTile(std::optional<double> ratePerMonth) {
    const QString value =
        ratePerMonth ? degradationText(*ratePerMonth) + QStringLiteral("% / mo") : QStringLiteral("\u2014");
    return {QStringLiteral("heart.fill"), QStringLiteral("Degradation"), value, QStringLiteral("per month"),
            healthColorRole(ratePerMonth)};
}

Tile thermalTile(const QString& thermalStateName) {
    // Blue stays for "Nominal" and for any name not matched exactly, case included; the latter is
    // also displayed as "Nominal".
    QString role = QStringLiteral("blue");
    if (thermalStateName == QLatin1String("Fair"))
        role = QStringLiteral("green");
    else if (thermalStateName == QLatin1String("Serious"))
        role = QStringLiteral("warning");
    else if (thermalStateName == QLatin1String("Critical"))
        role = QStringLiteral("danger");
    const bool known = thermalStateName == QLatin1String("Fair") || thermalStateName == QLatin1String("Serious") ||
                       thermalStateName == QLatin1String("Critical");
    return {QStringLiteral("thermometer"), QStringLiteral("Thermal"),
            known ? thermalStateName : QStringLiteral("Nominal"), QStringLiteral("all sensors"), role};
}

std::optional<Tile> cyclesTile(std::optional<qint64> cycleCount) {
    // Zero is a real count and gets a tile; a negative one is treated like a missing one.
    if (!cycleCount || *cycleCount < 0)
        return std::nullopt;
    return Tile{QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("Cycles"), QString::number(*cycleCount),
                QStringLiteral("from IOKit"), QStringLiteral("primary")};
}

Tile powerTile(const QString& powerSource, double acWatts, double batteryWatts, bool isCharging) {
    // Any source other than exactly "AC" is presented as discharging, whatever isCharging says.
    if (powerSource == QLatin1String("AC")) {
        // 0 W is no adapter's rating but the lack of one: never shown as a figure.
        const double watts = acWatts > 0 ? acWatts : isCharging ? batteryWatts : 0;
        return {QStringLiteral("bolt.fill"), QStringLiteral("Power"),
                watts > 0 ? platform::fixedDecimal(watts, 0) + QStringLiteral("W") : QStringLiteral("\u2014"),
                QStringLiteral("from wall"), QStringLiteral("accent")};
    }
    // The outflow as a negative number; a flow that rounds to nothing has no sign ("0W", never "-0W").
    const QString watts = platform::fixedDecimal(std::abs(batteryWatts), 0);
    // The sign is chosen from the rounded text, not the number: 12.4 and -12.4 both give "-12W",
    // while 0.3 gives "0W".
    const QString sign = watts == QLatin1String("0") ? QString() : QStringLiteral("-");
    return {QStringLiteral("bolt.fill"), QStringLiteral("Power"), sign + watts + QStringLiteral("W"),
            QStringLiteral("discharging"), QStringLiteral("primary")};
}

int tickMarkCount(double min, double max, double step) {
    const double quotient = (max - min) / step;
    // A zero step ends here, as the division gives infinity or NaN. The upper bound also keeps the
    // cast below within int. For 50 to 100 in steps of 1 the quotient is 50, making 51 ticks.
    if (!std::isfinite(quotient) || quotient < 0 || quotient > 1e6)
        return 0;
    return static_cast<int>(std::floor(quotient)) + 1;
}

double snapToTick(double value, double min, double max, double step) {
    if (!(step > 0) || !std::isfinite(value))
        return min;
    // std::clamp requires min <= max; the caller has to guarantee it.
    const double clamped = std::clamp(value, min, max);
    const double snapped = min + std::round((clamped - min) / step) * step;
    // When the step doesn't divide the range, rounding can pass the last tick. For 0 to 10 in
    // steps of 4, the value 10 rounds to 12 and is brought back to 8.
    return std::min(snapped, min + (tickMarkCount(min, max, step) - 1) * step);
}

QString limitLabel(double limit) {
    return percentLabel(limit);
}

QuickChargeLook quickChargeLook(bool isTemporaryOverrideEnabled) {
    // Symbol and title describe what a press will do, not the present state.
    if (isTemporaryOverrideEnabled)
        return {QStringLiteral("bolt.slash.fill"), QStringLiteral("Stop Quick Charge"), QStringLiteral("orange")};
    return {QStringLiteral("bolt.fill"), QStringLiteral("Quick Charge to 100%"), QStringLiteral("accent")};
}

const std::vector<ThresholdItem>& thresholdItems() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::vector<ThresholdItem> items{{QStringLiteral("Limit to 80%"), 80},
                                                  {QStringLiteral("Limit to 90%"), 90},
                                                  {QStringLiteral("Full Charge (100%)"), 100}};
    return items;
}

// Unlike timeLabel, this takes no mode flag, so a limit estimate of at least one minute always
// wins while charging, and off the charger no remaining time is given.
QString widgetTimeString(bool isCharging, qint64 timeToLimit, qint64 timeToFull) {
    if (!isCharging)
        return QStringLiteral("On Battery");
    if (timeToLimit >= 1)
        return formatTime(timeToLimit) + QStringLiteral(" to limit");
    if (timeToFull >= 1)
        return formatTime(timeToFull) + QStringLiteral(" to full");
    return QStringLiteral("Charging...");
}

} // namespace panel
