/*
 * Formats and compares version numbers. The comparison stops at the first number that differs, so
 * 26.4.0 is at least 26.3.9.
 */
#include "platform/sysinfo/SystemInfo.h"

#include <tuple>

namespace platform {

QString OperatingSystemVersion::text() const {
    return QStringLiteral("%1.%2.%3").arg(majorVersion).arg(minorVersion).arg(patchVersion);
}

bool OperatingSystemVersion::isAtLeast(int major, int minor, int patch) const {
    return std::tie(majorVersion, minorVersion, patchVersion) >= std::tie(major, minor, patch);
}

} // namespace platform
