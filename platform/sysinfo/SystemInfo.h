#pragma once

#include <QString>

#include <compare>
#include <cstdint>
#include <optional>

#include <sys/types.h>

namespace platform {

// The operating system's version as its three numbers, compared in that order.
struct OperatingSystemVersion {
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;

    // "26.4.0"
    QString text() const;
    bool isAtLeast(int major, int minor, int patch = 0) const;

    auto operator<=>(const OperatingSystemVersion&) const = default;
};

// What the programs ask of the machine they run on.
class SystemInfo {
public:
    virtual ~SystemInfo() = default;

    // The Apple-silicon flag as the machine reports it: 1, 0, or no value at all (a Mac that has no
    // such flag). Callers treat only 1 as Apple silicon, and some treat "no value" apart from 0.
    virtual std::optional<std::int64_t> appleSiliconFlag() const = 0;
    // The model identifier ("MacBookPro18,3"), or no value when the machine does not report one.
    virtual std::optional<QString> model() const = 0;
    // The system's version: macOS's on a Mac, the kernel's on a Linux machine.
    virtual OperatingSystemVersion operatingSystemVersion() const = 0;
    // Whether the system is macOS, whose charging modes of its own (the hardware Apple mode,
    // Optimized Battery Charging, its charge limit) the service has to deal with. A Linux machine
    // has none of them, whatever its kernel's version reads as.
    virtual bool isMacOS() const { return true; }
    // The real user id of this process.
    virtual uid_t userId() const = 0;

    bool isAppleSilicon() const { return appleSiliconFlag() == 1; }
    // macOS at this version or later; false on any other system.
    bool isMacOSAtLeast(int major, int minor) const {
        return isMacOS() && operatingSystemVersion().isAtLeast(major, minor);
    }
};

} // namespace platform
