#include "core/contract/DaemonClientProtocol.h"

std::optional<QByteArray> DaemonSettings::toJson(QString* error) const {
    return contract::json::encode(*this, error);
}

std::optional<DaemonSettings> DaemonSettings::fromJson(const QByteArray& text, QString* error) {
    return contract::json::decode<DaemonSettings>(text, error);
}

void DaemonSettings::writeJson(contract::json::ObjectWriter& out) const {
    out.boolean(QStringLiteral("isAppleRecommendedMode"), isAppleRecommendedMode);
    out.boolean(QStringLiteral("isTemporaryOverride"), isTemporaryOverride);
    out.boolean(QStringLiteral("isStorageModeEnabled"), isStorageModeEnabled);
    out.number(QStringLiteral("customChargeLimit"), customChargeLimit);
    out.number(QStringLiteral("customHysteresis"), customHysteresis);
    out.boolean(QStringLiteral("notifyOnLimit"), notifyOnLimit);
    out.boolean(QStringLiteral("notifyOnHeat"), notifyOnHeat);
    out.boolean(QStringLiteral("notifyOnCycle"), notifyOnCycle);
    out.boolean(QStringLiteral("notifyOnPowerChange"), notifyOnPowerChange);
    out.optionalBoolean(QStringLiteral("notifyOnLowBattery"), notifyOnLowBattery);
    out.number(QStringLiteral("lowBatteryLimit"), lowBatteryLimit);
    out.boolean(QStringLiteral("isSmartContextEnabled"), isSmartContextEnabled);
    out.boolean(QStringLiteral("magsafeLEDEnabled"), magsafeLEDEnabled);
    out.boolean(QStringLiteral("stopChargingOnSleep"), stopChargingOnSleep);
    out.string(QStringLiteral("scheduleRulesJSON"), scheduleRulesJSON);
    out.boolean(QStringLiteral("forceAdvancedControl"), forceAdvancedControl);
    out.boolean(QStringLiteral("isAdaptiveModeEnabled"), isAdaptiveModeEnabled);
    out.record(QStringLiteral("calibrationAutomation"), calibrationAutomation);
    out.record(QStringLiteral("travelAutomation"), travelAutomation);
}

DaemonSettings DaemonSettings::readJson(contract::json::ObjectReader& in) {
    DaemonSettings settings;
    settings.isAppleRecommendedMode = in.boolean(u"isAppleRecommendedMode");
    settings.isTemporaryOverride = in.boolean(u"isTemporaryOverride");
    settings.isStorageModeEnabled = in.boolean(u"isStorageModeEnabled");
    settings.customChargeLimit = in.number(u"customChargeLimit");
    settings.customHysteresis = in.number(u"customHysteresis");
    settings.notifyOnLimit = in.boolean(u"notifyOnLimit");
    settings.notifyOnHeat = in.boolean(u"notifyOnHeat");
    settings.notifyOnCycle = in.boolean(u"notifyOnCycle");
    settings.notifyOnPowerChange = in.boolean(u"notifyOnPowerChange");
    settings.notifyOnLowBattery = in.optionalBoolean(u"notifyOnLowBattery");
    settings.lowBatteryLimit = in.number(u"lowBatteryLimit");
    settings.isSmartContextEnabled = in.boolean(u"isSmartContextEnabled");
    settings.magsafeLEDEnabled = in.boolean(u"magsafeLEDEnabled");
    settings.stopChargingOnSleep = in.boolean(u"stopChargingOnSleep");
    settings.scheduleRulesJSON = in.string(u"scheduleRulesJSON");
    settings.forceAdvancedControl = in.boolean(u"forceAdvancedControl");
    settings.isAdaptiveModeEnabled = in.boolean(u"isAdaptiveModeEnabled");
    settings.calibrationAutomation = in.record<CalibrationAutomationSettings>(u"calibrationAutomation");
    settings.travelAutomation = in.record<TravelAutomationSettings>(u"travelAutomation");
    return settings;
}
