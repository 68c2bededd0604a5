#pragma once

#include "core/contract/CalibrationPhase.h"
#include "platform/text/TextForms.h"

#include <QString>

#include <cstdint>
#include <optional>

// The small pure rules behind the charge decision: which strategy is in force, which limit the SMC
// should hold now and why, and whether macOS's own charging overrides must be off. They read a
// snapshot of the service's modes so that they can be computed anywhere, and tested without a
// machine.

// How the limit reaches the hardware. The values are those the service has always logged.
enum class ChargingStrategy {
    smartSystem = 0,   // macOS's own limit, mirrored to BCLM
    hardware = 1,      // the SMC's charge inhibit, decided here
    precisionHold = 2, // holding at macOS's own limit after it overshot
    calibration = 3,   // the calibration cycle decides
    modeOverride = 4,  // discharge, storage or sailing decides
};

QString rawValue(ChargingStrategy strategy);

// The service's modes that decide the effective limit and the strategy.
struct ChargeModes {
    double customChargeLimit = 80;
    bool isTemporaryOverride = false;
    CalibrationPhase calibrationPhase = CalibrationPhase::idle;
    double calibrationSavedLimit = 80;
    bool isDischargeActive = false;
    double dischargeTarget = 80;
    bool isStorageModeEnabled = false;
    bool isSailingModeActive = false;
    bool isPrecisionHoldActive = false;
    std::optional<std::uint8_t> cachedNativeLimit;
    bool isAppleRecommendedMode = true;
    // The service's own preference "app.brenmoralix.forceSmartSystemMode".
    bool forceSmartSystemMode = false;
    // A travel plan's charge window is open (smart context on): the battery may charge to full.
    bool isTravelChargeWindowOpen = false;
};

// The storage-mode level.
inline constexpr double kStorageLimit = 50;

// A calibration runs in every phase but idle and completed.
bool isCalibrationRunning(CalibrationPhase phase);
// A run is underway from its start until it is idle again: its last phase still gives the limit
// back and may hold the discharge that brings the charge down to it.
bool isCalibrationUnderway(CalibrationPhase phase);
// The phases that charge to full.
bool isCalibrationChargingPhase(CalibrationPhase phase);

// The user's own limit, apart from the one a run holds in force: while a calibration is underway the
// limit in force is the run's (100 while it charges to full), and the user's is the one the run gives
// back at its end. This is the limit the clients show and send back; taking the run's for the user's
// would make the run's end give back 100.
double userChargeLimit(const ChargeModes& modes);

ChargingStrategy chargingStrategy(const ChargeModes& modes);
// The limit the SMC should hold now, as a whole percentage.
std::uint8_t effectiveHardwareChargeLimit(const ChargeModes& modes);
// The reasons behind that limit for log lines, ending with the user's limit ("tmpOvrd user=80%").
QString effectiveHardwareChargeLimitFlags(const ChargeModes& modes);
// Whether macOS's optimized charging and hardware mode must be off for our control to hold.
bool needsHardwareOverrideDisabled(const ChargeModes& modes);
// Whether macOS's own limit leads: on a Mac where the service can use it, with the user's Advanced
// Control switch off, a limit of 80 or more and no calibration, discharge, storage or sailing. The
// service then follows macOS's limit, into which it writes the user's, and holds the charge itself
// only when macOS overshoots it (the precision hold).
bool nativeLimitLeads(const ChargeModes& modes, bool supportsSmartSystemMode, bool forceAdvancedControl);
// Whether the service works in Smart System Mode, as its record tells the application: its own
// preference says so, or macOS's own limit leads.
bool isSmartSystemModeActive(const ChargeModes& modes, bool supportsSmartSystemMode, bool forceAdvancedControl);

// A whole number from a percentage, dropping the fraction (the service's logs and keys use it).
std::int64_t wholePercent(double value);
// Log lines write percentages in the shared decimal form ("80.0").
using platform::decimalText;
