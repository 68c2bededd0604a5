#pragma once

#include <QString>

#include <optional>

// The rules of the power flow page. Colours are theme role names (KXTheme::color()).
namespace powerFlowPage {

// What the system draws, where it is measured: the machine's own figure for it (`measured`) when it
// gives one; else on battery power the battery's watts, as the battery feeds the system alone. On
// mains without a measured figure there is only the adapter's rating (what it can give, not what it
// gives), and a rating taken for a load showed an idle Mac at the peak of its adapter: nothing then.
std::optional<double> systemLoad(bool onMains, double batteryWatts, std::optional<double> measured);
QString loadCategory(double load);
QString loadColor(double load);
QString watts(double value); // "12.0 W"

} // namespace powerFlowPage
