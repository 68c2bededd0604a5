#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

namespace platform::power {
class BatteryRegistry;
}

// The battery's own facts from its smart-battery registry entry.
struct HardwareBatteryInfo {
    qint64 cycleCount = 0;     // 0 when not reported
    qint64 designCapacity = 0; // mAh; 0 when not reported
    qint64 maxCapacity = 0;    // mAh; 0 when not reported
    // Full-charge over design capacity in percent, not clamped (a new battery may read above 100);
    // nothing when the battery reports no design capacity, so that no page reads it as a dead battery.
    std::optional<double> healthPercent;
    double voltageV = 0;

    bool operator==(const HardwareBatteryInfo&) const = default;

    // From the entry's properties; nothing without an entry (a Mac without a battery). A missing key,
    // or one that is not a whole number, counts as 0; the raw full-charge capacity is preferred.
    static std::optional<HardwareBatteryInfo> fromRegistry(const std::optional<QVariantMap>& properties);
    static std::optional<HardwareBatteryInfo> read(platform::power::BatteryRegistry& registry);
};

// The hardware card's five figures.
namespace hardwareStats {
struct Cell {
    QString title;
    QString value;
    QString unit;
    QString color; // a theme role
    bool operator==(const Cell&) const = default;
};
std::vector<Cell> cells(const HardwareBatteryInfo& info);
// True health: green above 85, orange above 70, red otherwise; secondary when unknown.
QString trueHealthColor(const std::optional<double>& healthPercent);
} // namespace hardwareStats
