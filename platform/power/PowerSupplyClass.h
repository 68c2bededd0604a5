#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The kernel's power-supply class (/sys/class/power_supply): the machine's battery and its
// adapters as their drivers lay them out, read and written attribute by attribute. Paths go through
// the C library, so a test bed that stands in for /sys (umockdev) sees every access.
namespace platform::power {

// One device of the class: its name ("BAT0", "AC") and its folder in /sys. The name is the driver's
// choice, shown and logged: it is kept as `PowerSupplyClass::shownName` makes it, and only the path
// holds the folder's name as it is.
struct PowerSupplyDevice {
    QString name;
    QString path;
};

// The outcome of writing an attribute: 0, or the error number the kernel refused it with.
struct AttributeWrite {
    int error = 0;

    explicit operator bool() const { return error == 0; }
    // The kernel's words for the refusal ("Invalid argument").
    QString reason() const;
};

class PowerSupplyClass {
public:
    inline static const QString kDefaultRoot = QStringLiteral("/sys/class/power_supply");

    explicit PowerSupplyClass(QString root = kDefaultRoot) : root_(std::move(root)) {}

    // The system's battery: the first device of type Battery whose scope is not Device (a mouse's or
    // a headset's battery is "Device"), by name. None on a machine without one.
    std::optional<PowerSupplyDevice> battery() const;
    // Every system battery, by name (a laptop may have two); the first is battery().
    QList<PowerSupplyDevice> batteries() const;
    // The adapters that can power the machine: type Mains, USB (and its USB-C forms), by name.
    QList<PowerSupplyDevice> adapters() const;

    // An attribute's text without its line feed; none when the device does not have it or it cannot
    // be read (a driver answers some attributes with an error while the hardware cannot tell).
    static std::optional<QString> read(const PowerSupplyDevice& device, const QString& attribute);
    // A whole-number attribute; none when missing or not a number.
    static std::optional<qint64> readNumber(const PowerSupplyDevice& device, const QString& attribute);
    static bool has(const PowerSupplyDevice& device, const QString& attribute);
    // Whether the attribute may be written at all: the driver made it writable.
    static bool isWritable(const PowerSupplyDevice& device, const QString& attribute);
    static AttributeWrite write(const PowerSupplyDevice& device, const QString& attribute, const QString& value);

    // The choices of a choice attribute, as the kernel lists them ("auto [inhibit-charge]
    // force-discharge"), without the brackets; and the one in brackets.
    static QStringList choices(const QString& text);
    static std::optional<QString> selectedChoice(const QString& text);

    // A name a driver chose, fit to show and to log: its first `kShownNameLength` characters, the
    // rest cut to "…", with control characters and the like escaped (no name can forge a log line
    // or drive a terminal).
    static constexpr qsizetype kShownNameLength = 40;
    static QString shownName(const QString& name);

private:
    QList<PowerSupplyDevice> devices() const;

    QString root_;
};

} // namespace platform::power
