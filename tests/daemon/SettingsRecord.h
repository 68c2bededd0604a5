#pragma once

#include <QJsonObject>

namespace in_process_service {

// The record the application sends for `limit`, with its defaults for everything else.
inline QJsonObject settingsRecord(double limit, bool topUp = false, bool storage = false) {
    return QJsonObject{
        {"isAppleRecommendedMode", true},
        {"isTemporaryOverride", topUp},
        {"isStorageModeEnabled", storage},
        {"customChargeLimit", limit},
        {"customHysteresis", 2},
        {"notifyOnLimit", true},
        {"notifyOnHeat", true},
        {"notifyOnCycle", false},
        {"notifyOnPowerChange", true},
        {"lowBatteryLimit", 20},
        {"isSmartContextEnabled", false},
        {"magsafeLEDEnabled", false},
        {"stopChargingOnSleep", false},
        {"scheduleRulesJSON", "[]"},
        {"forceAdvancedControl", true},
        {"isAdaptiveModeEnabled", false},
        {"calibrationAutomation", QJsonObject{{"isAutoTriggerEnabled", false},
                                              {"windowMode", "systemManaged"},
                                              {"customStartHour", 22},
                                              {"customEndHour", 7}}},
        {"travelAutomation", QJsonObject{{"isPrecisionTravelEnabled", false},
                                         {"airportBufferMinutes", 120},
                                         {"additionalCushionMinutes", 15}}},
    };
}

} // namespace in_process_service
