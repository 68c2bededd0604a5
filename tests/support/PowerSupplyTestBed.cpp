#include "tests/support/PowerSupplyTestBed.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/inotify.h>
#include <umockdev.h>
#include <unistd.h>

namespace {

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
    if (loaded && std::strstr(loaded, "libumockdev-preload"))
        return;
    QByteArray preload = "libumockdev-preload.so.0";
    if (const char* earlier = std::getenv("LD_PRELOAD"); earlier && *earlier)
        preload += QByteArray(":") + earlier;
    ::setenv("LD_PRELOAD", preload.constData(), 1);
    // The sanitizers' runtime wants to come first among the preloaded libraries; umockdev's only
    // wraps the C library's file and socket calls, which the runtime's own interceptors pass on.
    QByteArray asan = std::getenv("ASAN_OPTIONS") ? QByteArray(std::getenv("ASAN_OPTIONS")) + ":" : QByteArray();
    ::setenv("ASAN_OPTIONS", (asan + "verify_asan_link_order=0").constData(), 1);
    ::execv("/proc/self/exe", argv);
    std::perror("cannot start again under umockdev");
    std::_Exit(1);
}

} // namespace

PowerSupplyTestBed::PowerSupplyTestBed(Battery battery) : bed_(umockdev_testbed_new()) {
    adapterPath_ = taken(umockdev_testbed_add_device(bed_, "power_supply", "AC", nullptr,
                                                     // attributes
                                                     "type", "Mains", "online", "1", nullptr,
                                                     // properties
                                                     "POWER_SUPPLY_NAME", "AC", nullptr));
    if (battery != Battery::Absent)
        addBattery(QStringLiteral("BAT0"), battery);
}

void PowerSupplyTestBed::addBattery(const QString& name, Battery battery) {
    Q_ASSERT(name == QLatin1String("BAT0") && batteryPath_.isEmpty() && battery != Battery::Absent);
    batteryPath_ = taken(umockdev_testbed_add_device(
        bed_, "power_supply", "BAT0", nullptr,
        // attributes, as a laptop's ACPI battery lays them out
        "type", "Battery", "scope", "System", "present", "1", "status", "Charging", "capacity", "62", "energy_now",
        "34100000", "energy_full", "55000000", "energy_full_design", "57000000", "voltage_now", "12400000",
        "voltage_min_design", "11400000", "power_now", "21000000", "cycle_count", "143", "manufacturer", "SMP",
        "model_name", "5B10W51867", nullptr,
        // properties
        "POWER_SUPPLY_NAME", "BAT0", nullptr));
    if (battery == Battery::FullControl || battery == Battery::EndThresholdOnly)
        setAttribute(name, QStringLiteral("charge_control_end_threshold"), QStringLiteral("100"));
    if (battery == Battery::FullControl) {
        setAttribute(name, QStringLiteral("charge_control_start_threshold"), QStringLiteral("0"));
        setAttribute(name, QStringLiteral("charge_behaviour"), QStringLiteral("[auto] inhibit-charge force-discharge"));
    }
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0)
        return;
    inotify_add_watch(inotify_, QFile::encodeName(rootDir() + batteryPath_).constData(), IN_CLOSE_WRITE);
    notifier_ = std::make_unique<QSocketNotifier>(inotify_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { serviceWrites(); });
}

PowerSupplyTestBed::~PowerSupplyTestBed() {
    notifier_.reset();
    if (inotify_ >= 0)
        ::close(inotify_);
    g_object_unref(bed_);
}

void PowerSupplyTestBed::serviceWrites() {
    if (inotify_ < 0)
        return;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t length = ::read(inotify_, buffer, sizeof buffer);
        if (length <= 0)
            return;
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (!event->len)
                continue;
            const QString name = QString::fromUtf8(event->name);
            QFile file(rootDir() + batteryPath_ + QLatin1Char('/') + name);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QString value = QString::fromUtf8(file.readAll()).trimmed();
            file.close();
            // The driver's own rewrite below, or the test's set-up: no write of the service's.
            if (value.contains(QLatin1Char('[')))
                continue;
            writes_.append(name + QLatin1Char('=') + value);
            if (name == QLatin1String("charge_behaviour")) {
                QStringList shown;
                for (const char* choice : {"auto", "inhibit-charge", "force-discharge"})
                    shown << (value == QLatin1String(choice) ? QStringLiteral("[%1]").arg(QLatin1String(choice))
                                                             : QString::fromLatin1(choice));
                setAttribute(QStringLiteral("BAT0"), name, shown.join(QLatin1Char(' ')));
            }
        }
    }
}

QStringList PowerSupplyTestBed::writes() {
    serviceWrites();
    return writes_;
}

void PowerSupplyTestBed::clearWrites() {
    serviceWrites();
    writes_.clear();
}

void PowerSupplyTestBed::refuseWrites(const QString& device, const QString& name) {
    // A folder in the attribute's place: opening it for writing fails, as a refused write does.
    const QString path = rootDir() + devicePath(device) + QLatin1Char('/') + name;
    QFile::remove(path);
    QDir().mkpath(path);
}

QString PowerSupplyTestBed::devicePath(const QString& device) const {
    return device == QLatin1String("AC") ? adapterPath_ : batteryPath_;
}

std::optional<QString> PowerSupplyTestBed::attribute(const QString& device, const QString& name) {
    serviceWrites();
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
    setAttribute(QStringLiteral("AC"), QStringLiteral("online"), QStringLiteral("0"));
    g_free(umockdev_testbed_add_device(bed_, "power_supply", name.constData(), nullptr,
                                       // attributes
                                       "type", "Mains", "online", "1", nullptr,
                                       // properties
                                       nullptr));
}

void PowerSupplyTestBed::setAdapterOnline(bool online) {
    setAttribute(QStringLiteral("AC"), QStringLiteral("online"), online ? QStringLiteral("1") : QStringLiteral("0"));
    if (!batteryPath_.isEmpty())
        setAttribute(QStringLiteral("BAT0"), QStringLiteral("status"),
                     online ? QStringLiteral("Charging") : QStringLiteral("Discharging"));
    announceChange(QStringLiteral("AC"));
}

void PowerSupplyTestBed::setCharge(int percent, const QString& status) {
    setAttribute(QStringLiteral("BAT0"), QStringLiteral("capacity"), QString::number(percent));
    setAttribute(QStringLiteral("BAT0"), QStringLiteral("energy_now"), QString::number(qint64(percent) * 550000));
    setAttribute(QStringLiteral("BAT0"), QStringLiteral("status"), status);
    announceChange(QStringLiteral("BAT0"));
}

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

void PowerSupplyTestBed::setMonitorTemperature(int millidegrees) {
    umockdev_testbed_set_attribute(bed_, monitorPath_.toUtf8().constData(), "temp1_input",
                                   QByteArray::number(millidegrees).constData());
}

QString PowerSupplyTestBed::rootDir() const {
    return taken(umockdev_testbed_get_root_dir(bed_));
}
