/*
 * Clamps, writes and reads the travel settings by expanding one table of rows with a different
 * macro each time, so the three operations work from the same rows.
 */
#include "core/contract/TravelAutomationSettings.h"

TravelAutomationSettings TravelAutomationSettings::clamped() const {
    TravelAutomationSettings record = *this;
    BRX_TRAVEL_AUTOMATION_SETTINGS(BRX_SETTING_CLAMP)
    return record;
}

void TravelAutomationSettings::writeJson(contract::json::ObjectWriter& out) const {
    BRX_TRAVEL_AUTOMATION_SETTINGS(BRX_SETTING_WRITE_JSON)}

TravelAutomationSettings TravelAutomationSettings::readJson(contract::json::ObjectReader& in) {
    TravelAutomationSettings record;
    BRX_TRAVEL_AUTOMATION_SETTINGS(BRX_SETTING_READ_JSON)
    return record;
}
