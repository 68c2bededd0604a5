#pragma once

#include "core/contract/JsonCoding.h"
#include "core/contract/SettingsTable.h"

#include <QtGlobal>

// Whether the service prepares full charges before calendar travel, and its margins. Sent inside
// every settings record and kept by the service in its preferences as this same JSON. Its fields
// are the rows of BRX_TRAVEL_AUTOMATION_SETTINGS; a new record holds their defaults.
struct TravelAutomationSettings {
    // isPrecisionTravelEnabled, airportBufferMinutes, additionalCushionMinutes.
    BRX_TRAVEL_AUTOMATION_SETTINGS(BRX_SETTING_DEFAULTED_FIELD)

    bool operator==(const TravelAutomationSettings&) const = default;

    // The buffer kept within 15...480 minutes, the cushion within 0...120.
    TravelAutomationSettings clamped() const;

    // Every key required.
    void writeJson(contract::json::ObjectWriter& out) const;
    static TravelAutomationSettings readJson(contract::json::ObjectReader& in);
};
