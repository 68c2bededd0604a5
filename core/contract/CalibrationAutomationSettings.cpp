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

void CalibrationAutomationSettings::writeJson(contract::json::ObjectWriter& out) const {
    out.boolean(QStringLiteral("isAutoTriggerEnabled"), isAutoTriggerEnabled);
    out.string(QStringLiteral("windowMode"), rawValue(windowMode));
    out.integer(QStringLiteral("customStartHour"), customStartHour);
    out.integer(QStringLiteral("customEndHour"), customEndHour);
}

CalibrationAutomationSettings CalibrationAutomationSettings::readJson(contract::json::ObjectReader& in) {
    CalibrationAutomationSettings settings;
    settings.isAutoTriggerEnabled = in.boolean(u"isAutoTriggerEnabled");
    settings.windowMode = in.enumeration<WindowMode>(u"windowMode", windowModeFromRawValue);
    settings.customStartHour = in.integer(u"customStartHour");
    settings.customEndHour = in.integer(u"customEndHour");
    return settings;
}
