#pragma once

#include <QString>

// The rules of the power flow page. Colours are theme role names (KXTheme::color()).
namespace powerFlowPage {

// What the system draws: the adapter less what goes into the battery while charging, else both.
double systemLoad(double acWatts, double batteryWatts, bool charging);
QString loadCategory(double load);
QString loadColor(double load);
QString watts(double value); // "12.0 W"

} // namespace powerFlowPage
