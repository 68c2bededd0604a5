#pragma once

#include <QString>

#include <optional>

// The rules of the power flow page. Colours are theme role names (KXTheme::color()).
namespace powerFlowPage {

// What the system draws, where it is known. On battery power the battery feeds the system alone, so
// its watts are the load. On mains the machine reports only the adapter's rating (what it can give,
// not what it gives), and no figure for what the system draws: a rating taken for a load showed an
// idle Mac at the peak of its adapter. Nothing then.
std::optional<double> systemLoad(bool onMains, double batteryWatts);
QString loadCategory(double load);
QString loadColor(double load);
QString watts(double value); // "12.0 W"

} // namespace powerFlowPage
