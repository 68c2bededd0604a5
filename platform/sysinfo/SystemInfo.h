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
    virtual OperatingSystemVersion operatingSystemVersion() const = 0;
    // The real user id of this process.
    virtual uid_t userId() const = 0;

    bool isAppleSilicon() const { return appleSiliconFlag() == 1; }
};

} // namespace platform
