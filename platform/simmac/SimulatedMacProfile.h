#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace platform::simmac {

// What kind of Mac the simulated machine is: hardware kind, model, operating system, which charge
// keys its SMC firmware offers, who is logged in, and the battery it starts with.
struct SimulatedMacProfile {
    QString name;
    // `hw.optional.arm64`: 1 on Apple silicon, absent on an Intel Mac.
    std::optional<int> arm64;
    QString model;
    int osMajor = 14;
    int osMinor = 0;
    int osPatch = 0;
    // 0 when the firmware has no CHTE key; 4 on the newer firmware (a size of 2 is a firmware
    // whose CHTE is not the 4-byte inhibit key).
    int chteSize = 0;
    bool hasCHLS = false;
    bool hasCH0I = false;
    bool hasSmcService = true;
    // Empty when nobody is logged in at the console.
    QString consoleUser;
    bool hasBattery = true;

    int designCapacityMah = 6075;
    int fullChargeCapacityMah = 5710;
    int cycleCount = 142;
    double chargePercent = 62.0;
    double adapterWatts = 96.0;
    bool adapterAttached = true;
    double systemLoadWatts = 8.0;

    QString osVersionString() const;
    // macOS keeps a charge limit of its own (`pmset chargelimit`) on Apple silicon from macOS 26.
    bool hasNativeChargeLimit() const;
    // hardwareapplemode went away with macOS 26.
    bool hasHardwareAppleMode() const;

    QJsonObject toJson() const;
    // Starts from `base` and applies the keys present in `json`; an unknown key or a value of the
    // wrong type or range fails with `error` set.
    static std::optional<SimulatedMacProfile> fromJson(const QJsonObject& json, const SimulatedMacProfile& base,
                                                       QString* error);

    // Built-in machines: "apple-silicon" (macOS 26.4, CHTE firmware), "apple-silicon-26.0",
    // "apple-silicon-sonoma" (macOS 14, older firmware), "intel" (no arm64 value),
    // "desktop" (no battery).
    static std::optional<SimulatedMacProfile> named(const QString& name);
    static QStringList names();
    static SimulatedMacProfile defaultProfile();
};

} // namespace platform::simmac
