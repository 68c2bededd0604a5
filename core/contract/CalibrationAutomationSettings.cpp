#include "core/contract/CalibrationAutomationSettings.h"

#include "core/contract/NamedCases.h"

QString rawValue(CalibrationAutomationSettings::WindowMode mode) {
    switch (mode) {
    case CalibrationAutomationSettings::WindowMode::systemManaged:
        return QStringLiteral("systemManaged");
    case CalibrationAutomationSettings::WindowMode::custom:
        return QStringLiteral("custom");
    }
    return {};
}

std::optional<CalibrationAutomationSettings::WindowMode>
CalibrationAutomationSettings::windowModeFromRawValue(QStringView name) {
    return contract::caseNamed(kAllWindowModes, name);
}

CalibrationAutomationSettings CalibrationAutomationSettings::clamped() const {
    CalibrationAutomationSettings record = *this;
    BRX_CALIBRATION_AUTOMATION_SETTINGS(BRX_SETTING_CLAMP)
    return record;
}

void CalibrationAutomationSettings::writeJson(contract::json::ObjectWriter& out) const {
    BRX_CALIBRATION_AUTOMATION_SETTINGS(BRX_SETTING_WRITE_JSON)}

CalibrationAutomationSettings CalibrationAutomationSettings::readJson(contract::json::ObjectReader& in) {
    CalibrationAutomationSettings record;
    BRX_CALIBRATION_AUTOMATION_SETTINGS(BRX_SETTING_READ_JSON)
    return record;
}
