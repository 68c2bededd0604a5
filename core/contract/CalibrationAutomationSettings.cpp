/*
 * Converts a window mode to and from its stored name and generates the settings record's members
 * from the rows of its table.
 */
#include "core/contract/CalibrationAutomationSettings.h"

#include "core/contract/NamedCases.h"

QString rawValue(CalibrationAutomationSettings::WindowMode mode) {
    switch (mode) {
    case CalibrationAutomationSettings::WindowMode::systemManaged:
        return QStringLiteral("systemManaged");
    case CalibrationAutomationSettings::WindowMode::custom:
        return QStringLiteral("custom");
    }
    // Reached only by a value outside the enumeration, since both declared modes return above.
    return {};
}

std::optional<CalibrationAutomationSettings::WindowMode>
CalibrationAutomationSettings::windowModeFromRawValue(QStringView name) {
    return contract::caseNamed(kAllWindowModes, name);
}

BRX_SETTINGS_RECORD_DEFINITIONS(CalibrationAutomationSettings, BRX_CALIBRATION_AUTOMATION_SETTINGS)
