#pragma once

#include "core/contract/CalibrationAutomationSettings.h"
#include "core/contract/JsonCoding.h"
#include "core/contract/TravelAutomationSettings.h"

#include <QByteArray>
#include <QString>

#include <optional>

// Everything the application tells the service about the user's choices, always sent whole (never
// a delta) as compact JSON text whose keys are the field names. The service clamps what it takes;
// nothing is range-checked here.
struct DaemonSettings {
    bool isAppleRecommendedMode = false;
    bool isTemporaryOverride = false;
    bool isStorageModeEnabled = false;
    double customChargeLimit = 0;
    double customHysteresis = 0;
    bool notifyOnLimit = false;
    bool notifyOnHeat = false;
    bool notifyOnCycle = false;
    bool notifyOnPowerChange = false;
    std::optional<bool> notifyOnLowBattery{}; // nothing: the application did not say; the key is then left out
    double lowBatteryLimit = 0;
    bool isSmartContextEnabled = false;
    bool magsafeLEDEnabled = false;
    bool stopChargingOnSleep = false;
    QString scheduleRulesJSON{}; // the schedule rules as JSON text, carried as one string
    bool forceAdvancedControl = false;
    bool isAdaptiveModeEnabled = false;
    CalibrationAutomationSettings calibrationAutomation{};
    TravelAutomationSettings travelAutomation{};

    // The JSON text; nothing when a number is not finite.
    std::optional<QByteArray> toJson(QString* error = nullptr) const;
    // Every key but "notifyOnLowBattery" is required; nothing (with the reason) when any rule fails.
    static std::optional<DaemonSettings> fromJson(const QByteArray& text, QString* error = nullptr);

    void writeJson(contract::json::ObjectWriter& out) const;
    static DaemonSettings readJson(contract::json::ObjectReader& in);
};
