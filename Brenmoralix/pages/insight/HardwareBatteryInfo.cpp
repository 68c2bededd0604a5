/*
 * Turns the property map of a battery's registry entry into plain figures, and those figures into
 * the cells of the hardware card. read() fetches the map and hands it to fromRegistry(), which
 * takes each key through wholeNumber() so that a missing or odd value ends as a default and not as
 * an error. cells() then formats a finished record and asks trueHealthColor() for the colour of
 * its health. Nothing is kept between calls.
 */
#include "Brenmoralix/pages/insight/HardwareBatteryInfo.h"

#include "platform/power/PowerLayers.h"

#include <cmath>
#include <limits>

namespace {

// A property as a whole number: integers of any width, and floating-point values that hold one
// (a value that crossed a text link may arrive as a double).
std::optional<qint64> wholeNumber(const QVariantMap& properties, const QString& key) {
    const auto found = properties.constFind(key);
    if (found == properties.constEnd())
        return std::nullopt;
    switch (found->typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return found->toLongLong();
    case QMetaType::ULongLong:
        // A value past the signed maximum would turn negative in the conversion, so it counts as
        // not reported.
        if (found->toULongLong() > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return found->toLongLong();
    case QMetaType::Double: {
        const double value = found->toDouble();
        // The bound lies just under 2^53 (about 9.007e15), up to which a double holds every whole
        // number exactly, and it keeps the cast within qint64. 5000.0 gives 5000; 5000.5, NaN and
        // infinity give nothing.
        if (std::isfinite(value) && value == std::trunc(value) && std::abs(value) < 9e15)
            return qint64(value);
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

} // namespace

std::optional<HardwareBatteryInfo> HardwareBatteryInfo::fromRegistry(const std::optional<QVariantMap>& properties) {
    if (!properties)
        return std::nullopt;
    HardwareBatteryInfo info;
    info.cycleCount = wholeNumber(*properties, QStringLiteral("CycleCount")).value_or(0);
    info.designCapacity = wholeNumber(*properties, QStringLiteral("DesignCapacity")).value_or(0);
    // A raw capacity of 0 is still a value: MaxCapacity steps in only when the raw key is missing
    // or not whole.
    info.maxCapacity = wholeNumber(*properties, QStringLiteral("AppleRawMaxCapacity"))
                           .value_or(wholeNumber(*properties, QStringLiteral("MaxCapacity")).value_or(0));
    // Keeps a zero or negative design capacity out of the division. With 4500 of 5000 mAh the
    // health is 90.
    if (info.designCapacity >= 1)
        info.healthPercent = double(info.maxCapacity) / double(info.designCapacity) * 100;
    // 12650 in the registry becomes 12.65 V; a missing voltage reads as 0 V.
    info.voltageV = double(wholeNumber(*properties, QStringLiteral("Voltage")).value_or(0)) / 1000.0;
    return info;
}

std::optional<HardwareBatteryInfo> HardwareBatteryInfo::read(platform::power::BatteryRegistry& registry) {
    return fromRegistry(registry.copyProperties(platform::power::kSmartBatteryClass));
}

namespace hardwareStats {

// The bounds are strict: exactly 85 is orange and exactly 70 is red.
QString trueHealthColor(const std::optional<double>& healthPercent) {
    if (!healthPercent)
        return QStringLiteral("secondary");
    if (*healthPercent > 85)
        return QStringLiteral("green");
    if (*healthPercent > 70)
        return QStringLiteral("orange");
    return QStringLiteral("red");
}

std::vector<Cell> cells(const HardwareBatteryInfo& info) {
    const QString primary = QStringLiteral("primary");
    return {
        {QStringLiteral("Cycle Count"), QString::number(info.cycleCount), QStringLiteral("cycles"), primary},
        {QStringLiteral("Design Capacity"), QString::number(info.designCapacity), QStringLiteral("mAh"), primary},
        {QStringLiteral("Max Capacity"), QString::number(info.maxCapacity), QStringLiteral("mAh"), primary},
        {QStringLiteral("Voltage"), QString::asprintf("%.2f", info.voltageV), QStringLiteral("V"), primary},
        {QStringLiteral("True Health"),
         info.healthPercent ? QString::asprintf("%.1f%%", *info.healthPercent) : QStringLiteral("—"),
         QStringLiteral("design basis"), trueHealthColor(info.healthPercent)},
    };
}

} // namespace hardwareStats
