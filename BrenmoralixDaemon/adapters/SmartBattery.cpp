/*
 * Turns the smart battery's registry properties into one reading and asks separately whether macOS
 * reports a battery-health warning. Each call fetches the properties anew, and the conversion is a
 * static step that needs neither layer, so it works on any property map.
 */
#include "BrenmoralixDaemon/adapters/SmartBattery.h"

#include "core/services/BatteryHardwareService.h"
#include "platform/power/PropertyValues.h"

namespace {

std::optional<qint64> wholeNumber(const QVariantMap& properties, const QString& key) {
    return platform::power::wholeNumberValue(properties.value(key));
}

constexpr double kKelvinOffset = 273.15;

} // namespace

SmartBattery::SmartBattery(std::shared_ptr<platform::power::BatteryRegistry> registry,
                           std::shared_ptr<platform::power::PowerSources> powerSources)
    : registry_(std::move(registry)), powerSources_(std::move(powerSources)) {}

std::optional<BatteryHardwareReading> SmartBattery::readBatteryHardware() const {
    if (!registry_)
        return std::nullopt;
    const std::optional<QVariantMap> properties = registry_->copyProperties(platform::power::kSmartBatteryClass);
    if (!properties)
        return std::nullopt;
    return fromProperties(*properties);
}

bool SmartBattery::reportsCheckBattery() const {
    if (!powerSources_)
        return false;
    return BatteryHardwareService::internalBatteryHealthCondition(*powerSources_) == QLatin1String("Check Battery");
}

BatteryHardwareReading SmartBattery::fromProperties(const QVariantMap& properties) {
    BatteryHardwareReading reading;
    reading.cycleCount = wholeNumber(properties, QStringLiteral("CycleCount")).value_or(0);
    std::optional<qint64> rawMax = wholeNumber(properties, QStringLiteral("AppleRawMaxCapacity"));
    // The keys are tried in order, and only an absent or unusable value moves on to the next. A
    // reported 0 is kept and ends the search.
    if (!rawMax)
        rawMax = wholeNumber(properties, QStringLiteral("NominalChargeCapacity"));
    if (!rawMax)
        rawMax = wholeNumber(properties, QStringLiteral("MaxCapacity"));
    reading.rawMaxCapacity = rawMax.value_or(0);
    const qint64 design = wholeNumber(properties, QStringLiteral("DesignCapacity")).value_or(0);
    // A raw maximum of 4500 against a design of 5000 gives 90.0. The check avoids dividing by
    // zero, and the result may exceed 100.
    reading.health = design != 0 ? double(reading.rawMaxCapacity) / double(design) * 100.0 : 0.0;
    if (const auto deciKelvin = wholeNumber(properties, QStringLiteral("Temperature")); deciKelvin && *deciKelvin > 0) {
        // 2982 becomes 298.2 K, about 25.05 °C. A value below freezing, such as 2700 (-3.15 °C),
        // is reported as 0, the same as unknown.
        const double celsius = double(*deciKelvin) / 10.0 - kKelvinOffset;
        reading.temperature = celsius > 0 ? celsius : 0;
    }
    // These stay optional, so a missing value remains distinct from a real 0.
    reading.calibrationStatus = wholeNumber(properties, QStringLiteral("CalibrationStatus"));
    reading.amperage = wholeNumber(properties, QStringLiteral("Amperage"));
    reading.rawCurrentCapacity = wholeNumber(properties, QStringLiteral("AppleRawCurrentCapacity"));
    return reading;
}
