/*
 * Finds the devices in the power-supply folder and reads and writes their attributes as small text
 * files. The folder is listed anew for each search, sorted by name and then filtered by the type
 * and scope each device states. Reading, writing and checking need only a device from such a
 * search, and go by its path. A reading that fails gives no value; a write gives the error number.
 * The text helpers take apart choice attributes and make driver-chosen names fit to show.
 */
#include "platform/power/PowerSupplyClass.h"

#include "platform/text/TextForms.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::power {

namespace {

// Attributes are a page at most.
constexpr std::size_t kAttributeSize = 4096;

// Built from the path and not the name, which may be shortened or escaped and then matches no
// folder.
QString attributePath(const PowerSupplyDevice& device, const QString& attribute) {
    return device.path + QLatin1Char('/') + attribute;
}

} // namespace

QString AttributeWrite::reason() const {
    return QString::fromLocal8Bit(std::strerror(error));
}

// A root that cannot be opened gives an empty list, the same as a machine without devices.
QList<PowerSupplyDevice> PowerSupplyClass::devices() const {
    QList<PowerSupplyDevice> found;
    const QByteArray root = root_.toLocal8Bit();
    DIR* folder = ::opendir(root.constData());
    if (!folder)
        return found;
    while (const dirent* entry = ::readdir(folder)) {
        const QString name = QString::fromLocal8Bit(entry->d_name);
        // Leaves out "." and "..", along with hidden entries. Nothing else is checked here: an
        // entry without a readable type is dropped by the searches below.
        if (name.startsWith(QLatin1Char('.')))
            continue;
        found.append({shownName(name), root_ + QLatin1Char('/') + name});
    }
    ::closedir(folder);
    // readdir promises no order; sorting keeps battery() on the same device from call to call.
    // Names compare as text, so "BAT10" comes before "BAT2".
    std::sort(found.begin(), found.end(),
              [](const PowerSupplyDevice& a, const PowerSupplyDevice& b) { return a.name < b.name; });
    return found;
}

std::optional<PowerSupplyDevice> PowerSupplyClass::battery() const {
    const QList<PowerSupplyDevice> found = batteries();
    if (found.isEmpty())
        return std::nullopt;
    return found.first();
}

QList<PowerSupplyDevice> PowerSupplyClass::batteries() const {
    QList<PowerSupplyDevice> found;
    for (const PowerSupplyDevice& device : devices()) {
        // Many drivers give no scope. A missing one is not equal to "Device", so such a battery
        // counts as the system's.
        if (read(device, QStringLiteral("type")) == QLatin1String("Battery") &&
            read(device, QStringLiteral("scope")) != QLatin1String("Device"))
            found.append(device);
    }
    return found;
}

QList<PowerSupplyDevice> PowerSupplyClass::adapters() const {
    QList<PowerSupplyDevice> found;
    for (const PowerSupplyDevice& device : devices()) {
        const std::optional<QString> type = read(device, QStringLiteral("type"));
        if (!type || read(device, QStringLiteral("scope")) == QLatin1String("Device"))
            continue;
        // The prefix takes in forms such as "USB_C" and "USB_PD" as well as plain "USB".
        if (*type == QLatin1String("Mains") || type->startsWith(QLatin1String("USB")))
            found.append(device);
    }
    return found;
}

std::optional<QString> PowerSupplyClass::read(const PowerSupplyDevice& device, const QString& attribute) {
    const QByteArray path = attributePath(device, attribute).toLocal8Bit();
    // O_NOFOLLOW refuses a link only as the last part of the path; the device's folder may itself
    // be a link, as entries of the class are.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    char buffer[kAttributeSize];
    ssize_t length = 0;
    do {
        length = ::read(fd, buffer, sizeof buffer);
    } while (length < 0 && errno == EINTR);
    ::close(fd);
    if (length < 0)
        return std::nullopt;
    // An attribute that is there but empty gives an empty text, not none.
    return QString::fromUtf8(buffer, length).trimmed();
}

std::optional<qint64> PowerSupplyClass::readNumber(const PowerSupplyDevice& device, const QString& attribute) {
    const std::optional<QString> text = read(device, attribute);
    if (!text)
        return std::nullopt;
    bool ok = false;
    // The whole text must be a decimal number that fits 64 bits: "-1500000" passes, "12 mV" gives
    // none.
    const qint64 value = text->toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

bool PowerSupplyClass::has(const PowerSupplyDevice& device, const QString& attribute) {
    struct stat status {};
    return ::stat(attributePath(device, attribute).toLocal8Bit().constData(), &status) == 0 && S_ISREG(status.st_mode);
}

// Looks at the owner's write bit and not at what this process may do: root would pass an access
// check even on an attribute the driver made read-only.
bool PowerSupplyClass::isWritable(const PowerSupplyDevice& device, const QString& attribute) {
    struct stat status {};
    return ::stat(attributePath(device, attribute).toLocal8Bit().constData(), &status) == 0 &&
           S_ISREG(status.st_mode) && (status.st_mode & S_IWUSR);
}

AttributeWrite PowerSupplyClass::write(const PowerSupplyDevice& device, const QString& attribute,
                                       const QString& value) {
    const QByteArray path = attributePath(device, attribute).toLocal8Bit();
    // Without O_TRUNC a regular file (a test bed's) would keep the tail of a longer earlier value;
    // the kernel ignores it.
    const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_TRUNC);
    if (fd < 0)
        return {errno};
    // One write call: the kernel takes an attribute's value whole from a single write.
    const QByteArray bytes = value.toUtf8() + '\n';
    ssize_t written = 0;
    do {
        written = ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
    } while (written < 0 && errno == EINTR);
    // Kept before close, which may overwrite errno.
    const int writeError = written < 0 ? errno : 0;
    const int closeError = ::close(fd) < 0 ? errno : 0;
    if (writeError)
        return {writeError};
    // A short write sets no errno, so it is reported as an I/O error: "80" goes out as three bytes
    // with its line feed, and two taken is a failure.
    if (written != bytes.size())
        return {EIO};
    // Reached only when the write was whole; 0 here means success.
    return {closeError};
}

// Keeps the order of the text: "[auto] manual" gives "auto" and "manual".
QStringList PowerSupplyClass::choices(const QString& text) {
    QStringList list;
    for (QString word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (word.startsWith(QLatin1Char('[')) && word.endsWith(QLatin1Char(']')))
            word = word.mid(1, word.size() - 2);
        list.append(word);
    }
    return list;
}

std::optional<QString> PowerSupplyClass::selectedChoice(const QString& text) {
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (word.startsWith(QLatin1Char('[')) && word.endsWith(QLatin1Char(']')))
            return word.mid(1, word.size() - 2);
    }
    // A driver with a single choice may print it bare.
    const QStringList list = choices(text);
    // Two or more bare words give none, as nothing tells which is in force.
    if (list.size() == 1)
        return list.first();
    return std::nullopt;
}

// The limit counts UTF-16 units of the raw name, so the escaped result can be longer. With 45
// units and a high surrogate at index 39, 39 are kept, otherwise 40.
QString PowerSupplyClass::shownName(const QString& name) {
    if (name.size() <= kShownNameLength)
        return escapedForLog(name);
    // Never half of a surrogate pair.
    const qsizetype cut = name[kShownNameLength - 1].isHighSurrogate() ? kShownNameLength - 1 : kShownNameLength;
    // Cut first and escaped after, so the cut cannot fall inside an escape sequence.
    return escapedForLog(name.left(cut)) + QStringLiteral("…");
}

} // namespace platform::power
