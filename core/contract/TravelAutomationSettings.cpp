#include "core/contract/TravelAutomationSettings.h"

void TravelAutomationSettings::writeJson(contract::json::ObjectWriter& out) const {
    out.boolean(QStringLiteral("isPrecisionTravelEnabled"), isPrecisionTravelEnabled);
    out.integer(QStringLiteral("airportBufferMinutes"), airportBufferMinutes);
    out.integer(QStringLiteral("additionalCushionMinutes"), additionalCushionMinutes);
}

TravelAutomationSettings TravelAutomationSettings::readJson(contract::json::ObjectReader& in) {
    TravelAutomationSettings settings;
    settings.isPrecisionTravelEnabled = in.boolean(u"isPrecisionTravelEnabled");
    settings.airportBufferMinutes = in.integer(u"airportBufferMinutes");
    settings.additionalCushionMinutes = in.integer(u"additionalCushionMinutes");
    return settings;
}
