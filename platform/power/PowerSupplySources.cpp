#include "platform/power/PowerSupplySources.h"

#include "platform/power/UdevMonitor.h"

#include <cmath>

namespace platform::power {

namespace {

// One look at the battery and its adapters, in the kernel's units (micro-units, tenths of a degree).
struct Snapshot {
    PowerSupplyDevice battery;
    std::optional<qint64> capacity;
    QString status;
    std::optional<qint64> energyNow, energyFull, energyFullDesign; // µWh
    std::optional<qint64> chargeNow, chargeFull, chargeFullDesign; // µAh
    std::optional<qint64> voltageNow, voltageMinDesign;            // µV
    std::optional<qint64> currentNow;                              // µA
    std::optional<qint64> powerNow;                                // µW
    std::optional<qint64> cycleCount;
    std::optional<qint64> temperature;             // tenths of °C
    std::optional<qint64> timeToEmpty, timeToFull; // seconds
    std::optional<bool> present;
    // Whether an adapter powers the machine; none when the machine has no adapter device.
    std::optional<bool> onAdapter;
    std::optional<PowerSupplyDevice> onlineAdapter;
    std::optional<double> adapterWatts;
    // What the online adapter gives now, where it measures it (its rating is no measure).
    std::optional<double> adapterInputWatts;
};

std::optional<qint64> positive(std::optional<qint64> value) {
    if (value && *value > 0)
        return value;
    return std::nullopt;
}

// A device's power now: its `power_now`, else its `current_now` times its `voltage_now`.
std::optional<double> measuredWatts(const PowerSupplyDevice& device) {
    using S = PowerSupplyClass;
    if (const auto power = S::readNumber(device, QStringLiteral("power_now")))
        return std::abs(double(*power)) / 1e6;
    const auto current = S::readNumber(device, QStringLiteral("current_now"));
    const auto volts = positive(S::readNumber(device, QStringLiteral("voltage_now")));
    if (current && volts)
        return std::abs(double(*current)) * double(*volts) / 1e12;
    return std::nullopt;
}

Snapshot take(const PowerSupplyClass& supplies, const PowerSupplyDevice& battery) {
    using S = PowerSupplyClass;
    Snapshot s;
    s.battery = battery;
    s.capacity = S::readNumber(battery, QStringLiteral("capacity"));
    s.status = S::read(battery, QStringLiteral("status")).value_or(QString());
    s.energyNow = S::readNumber(battery, QStringLiteral("energy_now"));
    s.energyFull = positive(S::readNumber(battery, QStringLiteral("energy_full")));
    s.energyFullDesign = positive(S::readNumber(battery, QStringLiteral("energy_full_design")));
    s.chargeNow = S::readNumber(battery, QStringLiteral("charge_now"));
    s.chargeFull = positive(S::readNumber(battery, QStringLiteral("charge_full")));
    s.chargeFullDesign = positive(S::readNumber(battery, QStringLiteral("charge_full_design")));
    s.voltageNow = positive(S::readNumber(battery, QStringLiteral("voltage_now")));
    s.voltageMinDesign = positive(S::readNumber(battery, QStringLiteral("voltage_min_design")));
    s.currentNow = S::readNumber(battery, QStringLiteral("current_now"));
    s.powerNow = S::readNumber(battery, QStringLiteral("power_now"));
    s.cycleCount = S::readNumber(battery, QStringLiteral("cycle_count"));
    s.temperature = S::readNumber(battery, QStringLiteral("temp"));
    s.timeToEmpty = positive(S::readNumber(battery, QStringLiteral("time_to_empty_now")));
    s.timeToFull = positive(S::readNumber(battery, QStringLiteral("time_to_full_now")));
    if (const auto present = S::readNumber(battery, QStringLiteral("present")))
        s.present = *present != 0;
    const QList<PowerSupplyDevice> adapters = supplies.adapters();
    if (!adapters.isEmpty()) {
        s.onAdapter = false;
        for (const PowerSupplyDevice& adapter : adapters) {
            if (S::readNumber(adapter, QStringLiteral("online")).value_or(0) != 1)
                continue;
            s.onAdapter = true;
            s.onlineAdapter = adapter;
            // What the adapter can give, where it says (USB Power Delivery does; a plain mains
            // adapter does not).
            const auto volts = positive(S::readNumber(adapter, QStringLiteral("voltage_max")));
            const auto amps = positive(S::readNumber(adapter, QStringLiteral("current_max")));
            if (volts && amps)
                s.adapterWatts = double(*volts) * double(*amps) / 1e12;
            s.adapterInputWatts = measuredWatts(adapter);
            break;
        }
    }
    return s;
}

bool isCharging(const Snapshot& s) {
    return s.status == QLatin1String("Charging");
}

bool isDischarging(const Snapshot& s) {
    return s.status == QLatin1String("Discharging");
}

// The machine's batteries as one, as the desktop shows them: their energies and charges summed, so
// that the charge is weighted by each battery's energy; charging while any charges, else discharging
// while any discharges; the first battery's other figures.
Snapshot takeAll(const PowerSupplyClass& supplies, const QList<PowerSupplyDevice>& batteries) {
    Snapshot whole = take(supplies, batteries.first());
    if (batteries.size() == 1)
        return whole;
    const auto add = [](std::optional<qint64>& sum, std::optional<qint64> part) {
        sum = sum && part ? std::optional<qint64>(*sum + *part) : std::nullopt;
    };
    for (qsizetype i = 1; i < batteries.size(); ++i) {
        const Snapshot s = take(supplies, batteries[i]);
        add(whole.energyNow, s.energyNow);
        add(whole.energyFull, s.energyFull);
        add(whole.energyFullDesign, s.energyFullDesign);
        add(whole.chargeNow, s.chargeNow);
        add(whole.chargeFull, s.chargeFull);
        add(whole.chargeFullDesign, s.chargeFullDesign);
        add(whole.powerNow, s.powerNow);
        add(whole.currentNow, s.currentNow);
        if (isCharging(s) || (!isCharging(whole) && isDischarging(s)))
            whole.status = s.status;
        if (s.cycleCount && (!whole.cycleCount || *s.cycleCount > *whole.cycleCount))
            whole.cycleCount = s.cycleCount;
    }
    // The drivers' own estimates are each battery's: the whole's come from its energy.
    whole.timeToEmpty.reset();
    whole.timeToFull.reset();
    if (whole.energyNow && whole.energyFull)
        whole.capacity = std::llround(100.0 * double(*whole.energyNow) / double(*whole.energyFull));
    else if (whole.chargeNow && whole.chargeFull)
        whole.capacity = std::llround(100.0 * double(*whole.chargeNow) / double(*whole.chargeFull));
    return whole;
}

// The percentage the driver reports, or its own figures' ratio where it reports none. A capacity
// outside 0–100 says nothing of the charge: a real value made of it would stop charging at "100 %"
// or count as an empty battery.
std::optional<int> percent(const Snapshot& s) {
    if (s.capacity && *s.capacity >= 0 && *s.capacity <= 100)
        return int(*s.capacity);
    if (s.energyNow && s.energyFull)
        return int(std::clamp<double>(std::floor(double(*s.energyNow) / double(*s.energyFull) * 100), 0, 100));
    if (s.chargeNow && s.chargeFull)
        return int(std::clamp<double>(std::floor(double(*s.chargeNow) / double(*s.chargeFull) * 100), 0, 100));
    return std::nullopt;
}

// The machine runs from an adapter: an adapter says it is online or, on a machine whose adapter is
// no device of the class, the battery is not discharging.
std::optional<bool> onAdapter(const Snapshot& s) {
    if (s.onAdapter)
        return s.onAdapter;
    if (s.status.isEmpty() || s.status == QLatin1String("Unknown"))
        return std::nullopt;
    return !isDischarging(s);
}

// The battery's current in mA, positive while charging; from the power where the driver reports
// energy rather than charge.
std::optional<double> milliamps(const Snapshot& s) {
    std::optional<double> magnitude;
    if (s.currentNow)
        magnitude = std::abs(double(*s.currentNow)) / 1000.0;
    else if (s.powerNow && s.voltageNow)
        magnitude = std::abs(double(*s.powerNow)) / double(*s.voltageNow) * 1000.0;
    if (!magnitude)
        return std::nullopt;
    if (isCharging(s))
        return *magnitude;
    if (isDischarging(s))
        return -*magnitude;
    return 0.0;
}

// A capacity in mAh from the driver's charge figure, or from its energy figure at the design
// voltage (the voltage now where the design one is missing).
std::optional<double> milliampHours(std::optional<qint64> charge, std::optional<qint64> energy, const Snapshot& s) {
    if (charge)
        return double(*charge) / 1000.0;
    const std::optional<qint64> volts = s.voltageMinDesign ? s.voltageMinDesign : s.voltageNow;
    if (energy && volts)
        return double(*energy) / double(*volts) * 1000.0;
    return std::nullopt;
}

// Minutes to empty or to full: the driver's own figure, else what is left at the present rate.
std::optional<int> minutesLeft(const Snapshot& s, bool toFull) {
    if (const auto seconds = toFull ? s.timeToFull : s.timeToEmpty)
        return int(std::ceil(double(*seconds) / 60.0));
    if (toFull ? !isCharging(s) : !isDischarging(s))
        return 0;
    const auto rate = [](std::optional<qint64> v) {
        return v && *v != 0 ? std::optional<double>(std::abs(double(*v))) : std::nullopt;
    };
    if (s.energyNow && s.energyFull && rate(s.powerNow)) {
        const double left = toFull ? double(*s.energyFull - *s.energyNow) : double(*s.energyNow);
        return int(std::ceil(std::max(0.0, left) / *rate(s.powerNow) * 60.0));
    }
    if (s.chargeNow && s.chargeFull && rate(s.currentNow)) {
        const double left = toFull ? double(*s.chargeFull - *s.chargeNow) : double(*s.chargeNow);
        return int(std::ceil(std::max(0.0, left) / *rate(s.currentNow) * 60.0));
    }
    return std::nullopt;
}

QVariantMap describe(const Snapshot& s) {
    QVariantMap battery{
        {"Type", "InternalBattery"},    {"Name", s.battery.name},
        {"Transport Type", "Internal"}, {"Is Present", s.present.value_or(true)},
        {"Is Charging", isCharging(s)}, {"Is Charged", s.status == QLatin1String("Full")},
        {"Max Capacity", 100},
    };
    if (const auto adapter = onAdapter(s))
        battery.insert("Power Source State", *adapter ? "AC Power" : "Battery Power");
    if (const auto p = percent(s))
        battery.insert("Current Capacity", *p);
    if (const auto minutes = minutesLeft(s, true))
        battery.insert("Time to Full Charge", *minutes);
    if (const auto minutes = minutesLeft(s, false))
        battery.insert("Time to Empty", *minutes);
    return battery;
}

QVariantMap properties(const Snapshot& s) {
    QVariantMap registry{
        {"IsCharging", isCharging(s)},
        {"FullyCharged", s.status == QLatin1String("Full")},
        {"MaxCapacity", 100},
    };
    if (const auto adapter = onAdapter(s))
        registry.insert("ExternalConnected", *adapter);
    if (const auto p = percent(s))
        registry.insert("CurrentCapacity", *p);
    if (const auto current = milliamps(s)) {
        registry.insert("Amperage", int(std::lround(*current)));
        registry.insert("InstantAmperage", int(std::lround(*current)));
    }
    if (s.voltageNow)
        registry.insert("Voltage", int(std::lround(double(*s.voltageNow) / 1000.0)));
    if (s.cycleCount)
        registry.insert("CycleCount", int(*s.cycleCount));
    if (const auto design = milliampHours(s.chargeFullDesign, s.energyFullDesign, s))
        registry.insert("DesignCapacity", int(std::lround(*design)));
    if (const auto full = milliampHours(s.chargeFull, s.energyFull, s)) {
        registry.insert("AppleRawMaxCapacity", int(std::lround(*full)));
        registry.insert("NominalChargeCapacity", int(std::lround(*full)));
    }
    if (const auto now = milliampHours(s.chargeNow, s.energyNow, s))
        registry.insert("AppleRawCurrentCapacity", int(std::lround(*now)));
    // Tenths of a kelvin, as the smart battery reports it.
    if (s.temperature)
        registry.insert("Temperature", int(std::lround(double(*s.temperature) + 2731.5)));
    if (const auto minutes = minutesLeft(s, isCharging(s)))
        registry.insert("TimeRemaining", *minutes);
    if (s.onlineAdapter) {
        QVariantMap details{{"Name", s.onlineAdapter->name}, {"IsWireless", false}};
        if (s.adapterWatts)
            details.insert("Watts", int(std::lround(*s.adapterWatts)));
        registry.insert("AdapterDetails", details);
        // In mW, as the machine's telemetry gives what comes in.
        if (s.adapterInputWatts)
            registry.insert("PowerTelemetryData",
                            QVariantMap{{"SystemPowerIn", int(std::lround(*s.adapterInputWatts * 1000.0))}});
    }
    return registry;
}

} // namespace

PowerSupplySources::PowerSupplySources(PowerSupplyClass supplies) : supplies_(std::move(supplies)) {}

PowerSupplySources::~PowerSupplySources() = default;

std::optional<QList<QVariantMap>> PowerSupplySources::copyDescriptions() {
    const QList<PowerSupplyDevice> batteries = supplies_.batteries();
    if (batteries.isEmpty())
        return QList<QVariantMap>{};
    return QList<QVariantMap>{describe(takeAll(supplies_, batteries))};
}

std::optional<QVariantMap> PowerSupplySources::copyProperties(const QString& serviceClass) {
    if (serviceClass != kPowerSourceClass && serviceClass != kSmartBatteryClass)
        return std::nullopt;
    const QList<PowerSupplyDevice> batteries = supplies_.batteries();
    if (batteries.isEmpty())
        return std::nullopt;
    return properties(takeAll(supplies_, batteries));
}

BatteryReadout PowerSupplySources::copyReadout() {
    const QList<PowerSupplyDevice> batteries = supplies_.batteries();
    if (batteries.isEmpty())
        return {QList<QVariantMap>{}, std::nullopt};
    const Snapshot snapshot = takeAll(supplies_, batteries);
    return {QList<QVariantMap>{describe(snapshot)}, properties(snapshot)};
}

bool PowerSupplySources::setChangeHandler(std::function<void()> handler) {
    monitor_.reset();
    if (!handler)
        return true;
    monitor_ = std::make_unique<UdevMonitor>(QStringLiteral("power_supply"),
                                             [handler = std::move(handler)](const QString&) { handler(); });
    return monitor_->isListening();
}

} // namespace platform::power
