#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

typedef struct _UMockdevTestbed UMockdevTestbed;

// A /sys of a laptop for the tests of the real machine's backends: umockdev's test bed, with an
// adapter and a battery laid out as real drivers lay them out. Everything the process and the
// programs it starts do with /sys goes to the test bed's files, so its writes can be read back, and
// its uevents reach their udev monitors.
//
// The battery's driver is played by a library loaded beside umockdev's (BatteryDriver.cpp): a write
// to a charge-control attribute is taken or refused as the kernel's drivers do, charge_behaviour
// shows the choice in force in brackets among the others, and every write taken is recorded in order.
//
// The process must run with umockdev's preload library: a program linked with the test bed starts
// itself again under it before main (before any thread starts), and the programs it starts inherit it.
class PowerSupplyTestBed {
public:
    // What the battery's driver offers to limit the charge.
    enum class Battery {
        // Start and end thresholds and the charge behaviour ("auto inhibit-charge force-discharge").
        FullControl,
        // The end threshold alone.
        EndThresholdOnly,
        // No control at all: the battery is only read.
        NoControl,
        // No battery: a desktop.
        Absent,
    };

    explicit PowerSupplyTestBed(Battery battery = Battery::FullControl);
    // A system battery put in: "BAT0" into a test bed made without one, or another ("BAT1"), of
    // `energyFullWattHours` (BAT0 has 55).
    void addBattery(const QString& name, Battery battery, int energyFullWattHours = 55);
    ~PowerSupplyTestBed();
    PowerSupplyTestBed(const PowerSupplyTestBed&) = delete;
    PowerSupplyTestBed& operator=(const PowerSupplyTestBed&) = delete;

    // The battery's and the adapter's attributes ("BAT0", "AC"); none when the attribute is missing.
    std::optional<QString> attribute(const QString& device, const QString& name);
    // Changes an attribute as the driver (or another program) would, without an event.
    void setAttribute(const QString& device, const QString& name, const QString& value);
    void removeAttribute(const QString& device, const QString& name);
    // The kernel's "change" event for a device.
    void announceChange(const QString& device);

    // The battery's attributes written and taken by its driver since the test bed was made (or
    // cleared), "name=value" as written, oldest first.
    QStringList writes(const QString& device = QStringLiteral("BAT0"));
    void clearWrites();
    // From now on a write of the attribute fails with `error` ("EIO", "EINVAL", "EBUSY", "EACCES"), as
    // a driver whose firmware call fails; acceptWrites ends that.
    void refuseWrites(const QString& device, const QString& name, const QString& error = QStringLiteral("EIO"));
    void acceptWrites(const QString& device, const QString& name);
    // From now on a written value is rounded to the nearest of `supported`, as a firmware that takes
    // only some values.
    void roundWrites(const QString& device, const QString& name, const QList<int>& supported);

    // Another mains adapter, online, with the name its driver chose (any bytes a folder's name may
    // hold); the "AC" adapter goes offline.
    void addAdapter(const QByteArray& name);

    // A plug or an unplug: the adapter's online state and the battery's status, announced.
    void setAdapterOnline(bool online);
    void setCharge(int percent, const QString& status, const QString& battery = QStringLiteral("BAT0"));

    // A thermal zone ("thermal_zone0") with a passive trip at 95 °C and a critical one at 105 °C, at
    // `millidegrees`; its temperature changed and announced, or changed alone, as most zones do.
    void addThermalZone(int millidegrees);
    void setZoneTemperature(int millidegrees, bool announced = true);
    // A hardware monitor ("hwmon0") with one temperature, its high limit at 95 °C and its critical
    // one at 105 °C, at `millidegrees`; its temperature changed (a monitor announces nothing).
    void addHardwareMonitor(int millidegrees);
    void setMonitorTemperature(int millidegrees);

    // The test bed's folder that stands in for "/"; the programs started from the process find it
    // through the environment as well.
    QString rootDir() const;

private:
    QString devicePath(const QString& device) const;
    // A file of the driver's beside the device's attributes.
    QString driverFile(const QString& device, const QString& name) const;

    UMockdevTestbed* bed_ = nullptr;
    QHash<QString, QString> batteryPaths_;
    QString adapterPath_;
    QString zonePath_;
    QString monitorPath_;
};
