/*
 * Gives each calibration phase its text name, finds the phase for such a name, and writes and
 * reads slope points as JSON.
 */
#include "core/contract/CalibrationPhase.h"

#include "core/contract/NamedCases.h"

QString rawValue(CalibrationPhase phase) {
    switch (phase) {
    case CalibrationPhase::idle:
        return QStringLiteral("idle");
    case CalibrationPhase::chargingToFullFirst:
        return QStringLiteral("chargingToFullFirst");
    case CalibrationPhase::dischargingToLow:
        return QStringLiteral("dischargingToLow");
    case CalibrationPhase::chargingToFullSecond:
        return QStringLiteral("chargingToFullSecond");
    case CalibrationPhase::restingAtFull:
        return QStringLiteral("restingAtFull");
    case CalibrationPhase::completed:
        return QStringLiteral("completed");
    }
    // Reached only by a value that is none of the declared phases.
    return {};
}

// Searches the phases listed in kAllCalibrationPhases, so a new phase belongs in that list as well
// as in the switch above.
std::optional<CalibrationPhase> calibrationPhaseFromRawValue(QStringView name) {
    return contract::caseNamed(kAllCalibrationPhases, name);
}

void SlopePoint::writeJson(contract::json::ObjectWriter& out) const {
    // readJson() must name the same date form, or the number would be read back as a different
    // moment.
    out.date(QStringLiteral("timestamp"), timestamp, contract::json::DateForm::SecondsSince2001);
    out.number(QStringLiteral("soc"), soc);
}

SlopePoint SlopePoint::readJson(contract::json::ObjectReader& in) {
    SlopePoint point;
    point.timestamp = in.date(u"timestamp", contract::json::DateForm::SecondsSince2001);
    point.soc = in.number(u"soc");
    return point;
}
