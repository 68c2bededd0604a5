/*
 * Answers the machine questions from the running Linux system: uname for processor and kernel
 * version, firmware files for the model. Nothing is cached except the compiled version pattern.
 */
#include "platform/sysinfo/HostSystemInfo.h"

#include <QFile>
#include <QRegularExpression>

#include <sys/utsname.h>
#include <unistd.h>

namespace platform {

namespace {

std::optional<QString> firstLineOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The device tree's strings end in a zero byte.
    const QString text = QString::fromUtf8(file.read(256)).remove(QChar(0)).trimmed();
    // A blank file counts as no value, which lets model() go on from the DMI name to the device
    // tree.
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

} // namespace

std::optional<std::int64_t> HostSystemInfo::appleSiliconFlag() const {
    utsname name{};
    if (::uname(&name) != 0)
        return std::nullopt;
    return QLatin1String(name.machine) == QLatin1String("aarch64") ? 1 : 0;
}

std::optional<QString> HostSystemInfo::model() const {
    if (auto product = firstLineOf(QStringLiteral("/sys/class/dmi/id/product_name")))
        return product;
    return firstLineOf(QStringLiteral("/proc/device-tree/model"));
}

OperatingSystemVersion HostSystemInfo::operatingSystemVersion() const {
    utsname name{};
    if (::uname(&name) != 0)
        return {};
    // Only the leading numbers count: "6.1.0-18-amd64" gives 6, 1, 0. The third is optional, and
    // its empty capture converts to 0, so "6.8-rc1" gives 6, 8, 0.
    static const QRegularExpression numbers(QStringLiteral("^(\\d+)\\.(\\d+)(?:\\.(\\d+))?"));
    const QRegularExpressionMatch match = numbers.match(QString::fromLatin1(name.release));
    if (!match.hasMatch())
        return {};
    return {match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt()};
}

uid_t HostSystemInfo::userId() const {
    return ::getuid();
}

} // namespace platform
