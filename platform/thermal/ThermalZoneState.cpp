#include "platform/thermal/ThermalZoneState.h"

#include "platform/power/PowerSupplyClass.h"
#include "platform/power/UdevMonitor.h"

#include <dirent.h>

#include <algorithm>
#include <optional>

namespace platform::thermal {

namespace {

// Millidegrees Celsius, as the zones report them.
constexpr qint64 kFairBelowPassive = 10000;

int stateOf(const power::PowerSupplyDevice& zone) {
    const std::optional<qint64> temperature = power::PowerSupplyClass::readNumber(zone, QStringLiteral("temp"));
    if (!temperature)
        return kThermalNominal;
    std::optional<qint64> passive;
    std::optional<qint64> critical;
    for (int trip = 0; trip < 32; ++trip) {
        const QString prefix = QStringLiteral("trip_point_%1_").arg(trip);
        const std::optional<QString> type = power::PowerSupplyClass::read(zone, prefix + QStringLiteral("type"));
        if (!type)
            break;
        const std::optional<qint64> at = power::PowerSupplyClass::readNumber(zone, prefix + QStringLiteral("temp"));
        if (!at || *at <= 0)
            continue;
        if (*type == QLatin1String("passive"))
            passive = passive ? std::min(*passive, *at) : *at;
        else if (*type == QLatin1String("critical") || *type == QLatin1String("hot"))
            critical = critical ? std::min(*critical, *at) : *at;
    }
    if (critical && *temperature >= *critical)
        return kThermalCritical;
    if (passive && *temperature >= *passive)
        return kThermalSerious;
    if (passive && *temperature >= *passive - kFairBelowPassive)
        return kThermalFair;
    return kThermalNominal;
}

} // namespace

ThermalZoneState::ThermalZoneState(QString root) : root_(std::move(root)) {}

ThermalZoneState::~ThermalZoneState() = default;

int ThermalZoneState::currentState() {
    int state = kThermalNominal;
    DIR* folder = ::opendir(root_.toLocal8Bit().constData());
    if (!folder)
        return state;
    while (const dirent* entry = ::readdir(folder)) {
        const QString name = QString::fromLocal8Bit(entry->d_name);
        if (!name.startsWith(QLatin1String("thermal_zone")))
            continue;
        state = std::max(state, stateOf({name, root_ + QLatin1Char('/') + name}));
    }
    ::closedir(folder);
    return state;
}

void ThermalZoneState::setChangeHandler(std::function<void(int state)> handler) {
    monitor_.reset();
    if (!handler)
        return;
    monitor_ = std::make_unique<power::UdevMonitor>(
        QStringLiteral("thermal"), [this, handler = std::move(handler)](const QString&) { handler(currentState()); });
}

} // namespace platform::thermal
