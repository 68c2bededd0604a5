#pragma once

#include "core/contract/JsonCoding.h"

#include <QtGlobal>

// Whether the service prepares full charges before calendar travel, and its margins. Sent inside
// every settings record and kept by the service in its preferences as this same JSON.
struct TravelAutomationSettings {
    bool isPrecisionTravelEnabled = false;
    qint64 airportBufferMinutes = 120;
    qint64 additionalCushionMinutes = 15;

    bool operator==(const TravelAutomationSettings&) const = default;

    // Every key required.
    void writeJson(contract::json::ObjectWriter& out) const;
    static TravelAutomationSettings readJson(contract::json::ObjectReader& in);
};
