#pragma once

#include "core/contract/JsonCoding.h"
#include "core/contract/SettingsTable.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <optional>

// When the service may start a calibration by itself. Sent inside every settings record and kept
// by the service in its preferences as this same JSON. Its fields are the rows of
// BRX_CALIBRATION_AUTOMATION_SETTINGS; a new record holds their defaults.
struct CalibrationAutomationSettings {
    // Who chooses the hours in which an automatic calibration may run.
    enum class WindowMode { systemManaged, custom };
    static constexpr std::array<WindowMode, 2> kAllWindowModes{WindowMode::systemManaged, WindowMode::custom};
    static std::optional<WindowMode> windowModeFromRawValue(QStringView name);

    // isAutoTriggerEnabled, windowMode, customStartHour (0...23), customEndHour (0...23; the window
    // may pass midnight).
    BRX_CALIBRATION_AUTOMATION_SETTINGS(BRX_SETTING_DEFAULTED_FIELD)

    bool operator==(const CalibrationAutomationSettings&) const = default;

    // Each hour kept within 0...23.
    CalibrationAutomationSettings clamped() const;

    // Every key required; `windowMode` by its exact name.
    void writeJson(contract::json::ObjectWriter& out) const;
    static CalibrationAutomationSettings readJson(contract::json::ObjectReader& in);
};

QString rawValue(CalibrationAutomationSettings::WindowMode mode);
inline constexpr const auto& casesOf(CalibrationAutomationSettings::WindowMode) {
    return CalibrationAutomationSettings::kAllWindowModes;
}
