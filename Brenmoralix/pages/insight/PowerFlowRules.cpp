/*
 * Pure functions that choose the system's load and turn it into a category, a colour and a text.
 */
#include "Brenmoralix/pages/insight/PowerFlowRules.h"

#include <algorithm>

namespace powerFlowPage {

std::optional<double> systemLoad(bool onMains, double batteryWatts, std::optional<double> measured) {
    // A reading of -3 becomes 0: a negative load would miss each range below and end as "Peak" in
    // red.
    if (measured)
        return std::max(*measured, 0.0);
    if (onMains)
        return std::nullopt;
    return batteryWatts;
}

QString loadCategory(double load) {
    // Lower bounds belong to the range, upper ones to the next: 5 is "Light", 80 is "Peak".
    if (load >= 0 && load < 5)
        return QStringLiteral("Idle");
    if (load >= 5 && load < 20)
        return QStringLiteral("Light");
    if (load >= 20 && load < 45)
        return QStringLiteral("Moderate");
    if (load >= 45 && load < 80)
        return QStringLiteral("Heavy");
    return QStringLiteral("Peak");
}

QString loadColor(double load) {
    if (load >= 0 && load < 20)
        return QStringLiteral("green");
    if (load >= 20 && load < 45)
        return QStringLiteral("blue");
    if (load >= 45 && load < 80)
        return QStringLiteral("orange");
    return QStringLiteral("red");
}

QString watts(double value) {
    // asprintf ignores the locale, so the decimal separator stays a point.
    return QString::asprintf("%.1f W", value);
}

} // namespace powerFlowPage
