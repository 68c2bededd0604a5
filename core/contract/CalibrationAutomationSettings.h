#pragma once

#include "core/contract/JsonCoding.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <optional>

// When the service may start a calibration by itself. Sent inside every settings record and kept
// by the service in its preferences as this same JSON.
struct CalibrationAutomationSettings {
    // Who chooses the hours in which an automatic calibration may run.
    enum class WindowMode { systemManaged, custom };
    static constexpr std::array<WindowMode, 2> kAllWindowModes{WindowMode::systemManaged, WindowMode::custom};
    static std::optional<WindowMode> windowModeFromRawValue(QStringView name);

    bool isAutoTriggerEnabled = false;
    WindowMode windowMode = WindowMode::systemManaged;
    qint64 customStartHour = 22; // 0...23
    qint64 customEndHour = 7;    // 0...23; the window may pass midnight

    bool operator==(const CalibrationAutomationSettings&) const = default;

    // Every key required; `windowMode` by its exact name.
    void writeJson(contract::json::ObjectWriter& out) const;
    static CalibrationAutomationSettings readJson(contract::json::ObjectReader& in);
};

QString rawValue(CalibrationAutomationSettings::WindowMode mode);
