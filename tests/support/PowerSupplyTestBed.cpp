/*
 * Builds a mock sysfs tree of power supplies and temperature sensors with umockdev and alters it
 * as a test asks. Before main, the process starts itself again with the battery driver and
 * umockdev's library preloaded, so that its accesses to /sys reach the tree. Device paths are kept
 * when devices are added, and later calls resolve names through them. Dot files in a battery's
 * folder carry instructions to the driver and its log of writes back to the test. Setting an
 * attribute alone sends no uevent; methods that announce a change do so after setting the values.
 */
#include "tests/support/PowerSupplyTestBed.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <umockdev.h>
#include <unistd.h>

namespace {

// Takes ownership of a string GLib allocated and frees it; null gives an empty QString.
QString taken(gchar* text) {
    const QString value = text ? QString::fromUtf8(text) : QString();
    g_free(text);
    return value;
}

// Run by the C library before main, with main's arguments.
[[gnu::constructor]] void enterMockEnvironment(int, char** argv, char**) {
    // Asked of the environment, not of umockdev: its own check looks for a test bed, which the
    // process has yet to make.
    const char* loaded = std::getenv("LD_PRELOAD");
    // This ends the restart: the second process finds the library loaded and goes on to main.
    // Without it the process would execute itself forever.
    if (loaded && std::strstr(loaded, "libumockdev-preload"))
        return;
    // The battery's driver comes before umockdev's library, which calls the C library's own
    // functions: it sees a program's paths under /sys, and its own calls go through umockdev's.
    QByteArray preload = BRX_BATTERY_DRIVER ":libumockdev-preload.so.0";
    // Libraries already preloaded are kept, but behind these two, so the order driver, umockdev,
    // others holds.
    if (const char* earlier = std::getenv("LD_PRELOAD"); earlier && *earlier)
        preload += QByteArray(":") + earlier;
    ::setenv("LD_PRELOAD", preload.constData(), 1);
    // The sanitizers' runtime wants to come first among the preloaded libraries; umockdev's only
    // wraps the C library's file and socket calls, which the runtime's own interceptors pass on.
    QByteArray asan = std::getenv("ASAN_OPTIONS") ? QByteArray(std::getenv("ASAN_OPTIONS")) + ":" : QByteArray();
    ::setenv("ASAN_OPTIONS", (asan + "verify_asan_link_order=0").constData(), 1);
    ::execv("/proc/self/exe", argv);
    // Reached only when execv fails, as success replaces the process. _Exit skips exit handlers
    // and static destructors, since main has not begun.
    std::perror("cannot start again under umockdev");
    std::_Exit(1);
}

} // namespace

PowerSupplyTestBed::PowerSupplyTestBed(Battery battery) : bed_(umockdev_testbed_new()) {
    // Attributes and properties are two variadic lists of name and value pairs, and each needs its
    // own closing nullptr, or the call reads past its arguments.
    adapterPath_ = taken(umockdev_testbed_add_device(bed_, "power_supply", "AC", nullptr,
                                                     // attributes
                                                     "type", "Mains", "online", "1", nullptr,
                                                     // properties
                                                     "POWER_SUPPLY_NAME", "AC", nullptr));
    if (battery != Battery::Absent)
        addBattery(QStringLiteral("BAT0"), battery);
}

void PowerSupplyTestBed::addBattery(const QString& name, Battery battery, int energyFullWattHours) {
    const QByteArray device = name.toUtf8();
    // Energies are in microwatt-hours. 50 Wh gives 50000000 full and 31000000 now, matching the
    // capacity of 62 percent below. Widening to qint64 comes before the product, which would
    // overflow an int from 2148 Wh.
    const QByteArray full = QByteArray::number(qint64(energyFullWattHours) * 1000000);
    const QByteArray now = QByteArray::number(qint64(energyFullWattHours) * 620000);
    batteryPaths_.insert(
        name, taken(umockdev_testbed_add_device(
                  bed_, "power_supply", device.constData(), nullptr,
                  // attributes, as a laptop's ACPI battery lays them out
                  "type", "Battery", "scope", "System", "present", "1", "status", "Charging", "capacity", "62",
                  "energy_now", now.constData(), "energy_full", full.constData(), "energy_full_design", "57000000",
                  "voltage_now", "12400000", "voltage_min_design", "11400000", "power_now", "21000000", "cycle_count",
                  "143", "manufacturer", "SMP", "model_name", "5B10W51867", nullptr,
                  // properties
                  "POWER_SUPPLY_NAME", device.constData(), nullptr)));
    // Controls the chosen battery lacks get no file at all, so a reader finds them missing rather
    // than empty.
    if (battery == Battery::FullControl || battery == Battery::EndThresholdOnly)
        setAttribute(name, QStringLiteral("charge_control_end_threshold"), QStringLiteral("100"));
    if (battery == Battery::FullControl) {
        // Start 0 and end 100 are the widest range the driver accepts. The brackets mark the
        // behaviour in force, and the driver moves them when another choice is written.
        setAttribute(name, QStringLiteral("charge_control_start_threshold"), QStringLiteral("0"));
        setAttribute(name, QStringLiteral("charge_behaviour"), QStringLiteral("[auto] inhibit-charge force-discharge"));
    }
}

PowerSupplyTestBed::~PowerSupplyTestBed() {
    // The tree is deleted with the test bed, so paths built from rootDir() must not be used
    // afterwards.
    g_object_unref(bed_);
}

// Gives the file's real place under the test bed's root: root "/tmp/bed" and device
// "/sys/devices/BAT0" give "/tmp/bed/sys/devices/BAT0/.writes" for the log.
QString PowerSupplyTestBed::driverFile(const QString& device, const QString& name) const {
    return rootDir() + devicePath(device) + QLatin1Char('/') + name;
}

// The driver creates the log at the first write it takes, so a missing file means an empty list.
// Refused writes do not appear.
QStringList PowerSupplyTestBed::writes(const QString& device) {
    QFile file(driverFile(device, QStringLiteral(".writes")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The driver opens the log anew for each write and creates it if needed, so deleting it is enough
// to start over.
void PowerSupplyTestBed::clearWrites() {
    for (const QString& device : batteryPaths_.keys())
        QFile::remove(driverFile(device, QStringLiteral(".writes")));
}

// The driver reads this file at every write, so the refusal lasts until acceptWrites(). EINVAL,
// EBUSY and EACCES are passed on as such; other names fail as EIO.
void PowerSupplyTestBed::refuseWrites(const QString& device, const QString& name, const QString& error) {
    QFile file(driverFile(device, QLatin1Char('.') + name + QStringLiteral(".refuse")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(error.toUtf8());
}

// The file has to go rather than be emptied: an empty one would still refuse, with EIO.
void PowerSupplyTestBed::acceptWrites(const QString& device, const QString& name) {
    QFile::remove(driverFile(device, QLatin1Char('.') + name + QStringLiteral(".refuse")));
}

// With 60, 80 and 100 supported, a written 75 becomes 80, and so does 70, since a tie goes to the
// higher. An empty list leaves values unrounded.
void PowerSupplyTestBed::roundWrites(const QString& device, const QString& name, const QList<int>& supported) {
    QStringList steps;
    for (const int value : supported)
        steps << QString::number(value);
    QFile file(driverFile(device, QLatin1Char('.') + name + QStringLiteral(".steps")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(steps.join(QLatin1Char(' ')).toUtf8());
}

// "AC" means the adapter made by the constructor; an unknown battery name gives an empty path.
QString PowerSupplyTestBed::devicePath(const QString& device) const {
    return device == QLatin1String("AC") ? adapterPath_ : batteryPaths_.value(device);
}

// No value means the attribute could not be read, which keeps a missing one distinct from an empty
// one.
std::optional<QString> PowerSupplyTestBed::attribute(const QString& device, const QString& name) {
    QFile file(rootDir() + devicePath(device) + QLatin1Char('/') + name);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll()).trimmed();
}
void PowerSupplyTestBed::setAttribute(const QString& device, const QString& name, const QString& value) {
    umockdev_testbed_set_attribute(bed_, devicePath(device).toUtf8().constData(), name.toUtf8().constData(),
                                   value.toUtf8().constData());
}

void PowerSupplyTestBed::removeAttribute(const QString& device, const QString& name) {
    QFile::remove(rootDir() + devicePath(device) + QLatin1Char('/') + name);
}

void PowerSupplyTestBed::announceChange(const QString& device) {
    umockdev_testbed_uevent(bed_, devicePath(device).toUtf8().constData(), "change");
}

void PowerSupplyTestBed::addAdapter(const QByteArray& name) {
    // The first adapter goes offline before the new one appears online, so the two are not online
    // together. The new path is not kept, so setAdapterOnline() still acts on "AC".
    setAttribute(QStringLiteral("AC"), QStringLiteral("online"), QStringLiteral("0"));
    g_free(umockdev_testbed_add_device(bed_, "power_supply", name.constData(), nullptr,
                                       // attributes
                                       "type", "Mains", "online", "1", nullptr,
                                       // properties
                                       nullptr));
}

void PowerSupplyTestBed::setAdapterOnline(bool online) {
    setAttribute(QStringLiteral("AC"), QStringLiteral("online"), online ? QStringLiteral("1") : QStringLiteral("0"));
    for (const QString& battery : batteryPaths_.keys())
        setAttribute(battery, QStringLiteral("status"),
                     online ? QStringLiteral("Charging") : QStringLiteral("Discharging"));
    // Sent last, so a listener it wakes reads the new adapter and battery states together. The
    // batteries get no uevent of their own.
    announceChange(QStringLiteral("AC"));
}

void PowerSupplyTestBed::setCharge(int percent, const QString& status, const QString& battery) {
    const qint64 full = attribute(battery, QStringLiteral("energy_full")).value_or(QString()).toLongLong();
    setAttribute(battery, QStringLiteral("capacity"), QString::number(percent));
    // Multiplying before dividing keeps the precision: 57000000 at 40 percent gives 22800000. An
    // unreadable energy_full counts as 0.
    setAttribute(battery, QStringLiteral("energy_now"), QString::number(full * percent / 100));
    setAttribute(battery, QStringLiteral("status"), status);
    announceChange(battery);
}

// Temperatures are in thousandths of a degree: 45000 is 45 °C, and the trip points lie at 95 and
// 105 °C.
void PowerSupplyTestBed::addThermalZone(int millidegrees) {
    const QByteArray temperature = QByteArray::number(millidegrees);
    zonePath_ = taken(umockdev_testbed_add_device(
        bed_, "thermal", "thermal_zone0", nullptr,
        // attributes
        "type", "x86_pkg_temp", "temp", temperature.constData(), "trip_point_0_type", "passive", "trip_point_0_temp",
        "95000", "trip_point_1_type", "critical", "trip_point_1_temp", "105000", nullptr,
        // properties
        nullptr));
}

// Needs addThermalZone() first, which sets the path. Without the announcement only a reader that
// polls notices the new value.
void PowerSupplyTestBed::setZoneTemperature(int millidegrees, bool announced) {
    umockdev_testbed_set_attribute(bed_, zonePath_.toUtf8().constData(), "temp",
                                   QByteArray::number(millidegrees).constData());
    if (announced)
        umockdev_testbed_uevent(bed_, zonePath_.toUtf8().constData(), "change");
}

void PowerSupplyTestBed::addHardwareMonitor(int millidegrees) {
    const QByteArray temperature = QByteArray::number(millidegrees);
    monitorPath_ = taken(umockdev_testbed_add_device(bed_, "hwmon", "hwmon0", nullptr,
                                                     // attributes
                                                     "name", "k10temp", "temp1_input", temperature.constData(),
                                                     "temp1_max", "95000", "temp1_crit", "105000", nullptr,
                                                     // properties
                                                     nullptr));
}

// Sends no uevent, so the new value shows only when the file is read again.
void PowerSupplyTestBed::setMonitorTemperature(int millidegrees) {
    umockdev_testbed_set_attribute(bed_, monitorPath_.toUtf8().constData(), "temp1_input",
                                   QByteArray::number(millidegrees).constData());
}

QString PowerSupplyTestBed::rootDir() const {
    return taken(umockdev_testbed_get_root_dir(bed_));
}
