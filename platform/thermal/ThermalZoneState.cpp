/*
 * Turns temperatures and limits read from files into one thermal state, the most severe that a
 * sensor gives. Each sensor's limits are first reduced to its lowest passive and lowest critical
 * one, then stateOf() holds the temperature against them. read() does this anew on each call;
 * currentState() also keeps the result in lastState_, against which lookAgain() tells a change.
 * Udev events go through currentState() too, but reach the handler without that comparison.
 */
#include "platform/thermal/ThermalZoneState.h"

#include "platform/power/PowerSupplyClass.h"
#include "platform/power/UdevMonitor.h"

#include <QStringList>

#include <dirent.h>

#include <algorithm>

namespace platform::thermal {

namespace {

using power::PowerSupplyClass;
using power::PowerSupplyDevice;

// Millidegrees Celsius, as the zones and the hardware monitors report them.
constexpr qint64 kFairBelowPassive = 10000;

// A temperature and the limits it is held against; none when it has no limit.
struct Limits {
    std::optional<qint64> passive;
    std::optional<qint64> critical;
};

// Tested from the most severe down, so a temperature past both limits is critical. With passive at
// 80000 and critical at 95000, 69999 is nominal, 70000 fair, 80000 serious and 95000 critical.
// With a critical limit alone, anything below it is nominal.
std::optional<int> stateOf(std::optional<qint64> temperature, const Limits& limits) {
    if (!temperature || (!limits.passive && !limits.critical))
        return std::nullopt;
    if (limits.critical && *temperature >= *limits.critical)
        return kThermalCritical;
    if (limits.passive && *temperature >= *limits.passive)
        return kThermalSerious;
    if (limits.passive && *temperature >= *limits.passive - kFairBelowPassive)
        return kThermalFair;
    return kThermalNominal;
}

// Keeps the smallest limit seen. A missing, zero or negative value sets none; a limit of 0 would
// put every positive temperature past it.
void lower(std::optional<qint64>& limit, std::optional<qint64> value) {
    if (value && *value > 0)
        limit = limit ? std::min(*limit, *value) : *value;
}

std::optional<int> zoneState(const PowerSupplyDevice& zone) {
    Limits limits;
    for (int trip = 0; trip < 32; ++trip) {
        const QString prefix = QStringLiteral("trip_point_%1_").arg(trip);
        const std::optional<QString> type = PowerSupplyClass::read(zone, prefix + QStringLiteral("type"));
        // The first trip number whose type can't be read ends the list; 32 is only the ceiling.
        if (!type)
            break;
        const std::optional<qint64> at = PowerSupplyClass::readNumber(zone, prefix + QStringLiteral("temp"));
        if (*type == QLatin1String("passive"))
            lower(limits.passive, at);
        else if (*type == QLatin1String("critical") || *type == QLatin1String("hot"))
            lower(limits.critical, at);
    }
    return stateOf(PowerSupplyClass::readNumber(zone, QStringLiteral("temp")), limits);
}

// The names in `folder` that start with `prefix`.
QStringList entries(const QString& folder, QLatin1String prefix) {
    QStringList found;
    DIR* dir = ::opendir(folder.toLocal8Bit().constData());
    if (!dir)
        return found;
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QString::fromLocal8Bit(entry->d_name);
        if (name.startsWith(prefix))
            found.append(name);
    }
    ::closedir(dir);
    return found;
}

// Each temperature of a hardware monitor ("temp1_input") against its own limits.
std::optional<int> monitorState(const PowerSupplyDevice& monitor) {
    std::optional<int> hottest;
    for (const QString& input : entries(monitor.path, QLatin1String("temp"))) {
        if (!input.endsWith(QLatin1String("_input")))
            continue;
        // "temp1_input" leaves "temp1_", the stem of "temp1_max", "temp1_crit" and
        // "temp1_emergency".
        const QString prefix = input.chopped(int(qstrlen("input")));
        Limits limits;
        lower(limits.passive, PowerSupplyClass::readNumber(monitor, prefix + QStringLiteral("max")));
        lower(limits.critical, PowerSupplyClass::readNumber(monitor, prefix + QStringLiteral("crit")));
        lower(limits.critical, PowerSupplyClass::readNumber(monitor, prefix + QStringLiteral("emergency")));
        if (const auto state = stateOf(PowerSupplyClass::readNumber(monitor, input), limits))
            hottest = std::max(hottest.value_or(kThermalNominal), *state);
    }
    return hottest;
}

} // namespace

ThermalZoneState::ThermalZoneState(QString root, QString hwmonRoot)
    : root_(std::move(root)), hwmonRoot_(std::move(hwmonRoot)) {}

// Defined here, where UdevMonitor is a complete type; the header only declares it, and unique_ptr
// needs the whole type to delete it.
ThermalZoneState::~ThermalZoneState() = default;

ThermalZoneState::Reading ThermalZoneState::read() const {
    Reading reading;
    const auto take = [&reading](std::optional<int> state) {
        if (!state)
            return;
        // Tells a cool machine from one without a usable sensor: state is nominal for both.
        reading.sensed = true;
        reading.state = std::max(reading.state, *state);
    };
    const QStringList zones = entries(root_, QLatin1String("thermal_zone"));
    for (const QString& zone : zones)
        take(zoneState({zone, root_ + QLatin1Char('/') + zone}));
    // The zones are the firmware's own view of the machine's heat; the hardware monitors' sensors
    // (often the same ones again) stand in only where it has none.
    if (zones.isEmpty()) {
        for (const QString& monitor : entries(hwmonRoot_, QLatin1String("hwmon")))
            take(monitorState({monitor, hwmonRoot_ + QLatin1Char('/') + monitor}));
    }
    return reading;
}

int ThermalZoneState::currentState() {
    lastState_ = read().state;
    return *lastState_;
}

bool ThermalZoneState::hasSensor() const {
    return read().sensed;
}

void ThermalZoneState::lookAgain() {
    // Copied before currentState() overwrites it. With no earlier read it is empty and differs
    // from every state, so the first look announces even a nominal one.
    const std::optional<int> before = lastState_;
    const int now = currentState();
    if (handler_ && before != now)
        handler_(now);
}

void ThermalZoneState::setChangeHandler(std::function<void(int state)> handler) {
    // The old monitor goes before the handler its callback uses is replaced; an empty handler
    // leaves no monitor running.
    monitor_.reset();
    handler_ = std::move(handler);
    if (!handler_)
        return;
    monitor_ = std::make_unique<power::UdevMonitor>(QStringLiteral("thermal"), [this](const QString&) {
        if (handler_)
            handler_(currentState());
    });
}

} // namespace platform::thermal
