#pragma once

#include "core/contract/DateForms.h"
#include "core/contract/JsonCoding.h"

#include <QString>

#include <array>
#include <optional>

// Where the guided calibration cycle stands. It crosses the link, the preferences and the device
// records as its name.
enum class CalibrationPhase {
    idle,
    chargingToFullFirst,  // charging to full
    dischargingToLow,     // forced discharge to 10 %
    chargingToFullSecond, // charging to full again
    restingAtFull,        // an hour at full
    completed,            // back to the saved limit
};

inline constexpr std::array<CalibrationPhase, 6> kAllCalibrationPhases{CalibrationPhase::idle,
                                                                       CalibrationPhase::chargingToFullFirst,
                                                                       CalibrationPhase::dischargingToLow,
                                                                       CalibrationPhase::chargingToFullSecond,
                                                                       CalibrationPhase::restingAtFull,
                                                                       CalibrationPhase::completed};

QString rawValue(CalibrationPhase phase);
// Nothing for any text but the six names exactly as written.
std::optional<CalibrationPhase> calibrationPhaseFromRawValue(QStringView name);

// One charge sample taken while charging.
struct SlopePoint {
    contract::dates::Date timestamp{};
    double soc = 0; // state of charge, percent

    bool operator==(const SlopePoint&) const = default;

    // JSON with the keys "timestamp" (seconds since 2001) and "soc", both required.
    void writeJson(contract::json::ObjectWriter& out) const;
    static SlopePoint readJson(contract::json::ObjectReader& in);
};
