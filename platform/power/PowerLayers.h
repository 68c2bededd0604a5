#pragma once

#include "platform/smc/IOReturn.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// The power-management facilities of the Mac that the system reads and uses: power sources and
// their change notification, the battery's registry entries, power assertions, system sleep and
// wake, the distributed notification of changed power settings, and the console user. Every
// handler runs on the main queue.
namespace platform::power {

// Registry classes of the battery entry (the smart battery is also a power source).
inline const QString kPowerSourceClass = QStringLiteral("IOPMPowerSource");
inline const QString kSmartBatteryClass = QStringLiteral("AppleSmartBattery");

// System power messages.
inline constexpr std::uint32_t kMessageCanSystemSleep = 0xE0000270;
inline constexpr std::uint32_t kMessageSystemWillSleep = 0xE0000280;
inline constexpr std::uint32_t kMessageSystemWillNotSleep = 0xE0000290;
inline constexpr std::uint32_t kMessageSystemHasPoweredOn = 0xE0000300;
inline constexpr std::uint32_t kMessageSystemWillPowerOn = 0xE0000320;

inline const QString kAssertionPreventUserIdleSystemSleep = QStringLiteral("PreventUserIdleSystemSleep");
inline const QString kAssertionDisableInflow = QStringLiteral("DisableInflow");
inline constexpr int kAssertionLevelOn = 255;
inline constexpr int kAssertionLevelOff = 0;

inline const QString kPowerManagementPrefsChanged =
    QStringLiteral("com.apple.PowerManagement.PowerManagementPrefsChanged");

class PowerSources {
public:
    virtual ~PowerSources() = default;
    // The description of every power source, in the platform's order; none when no power-source
    // information can be had at all.
    virtual std::optional<QList<QVariantMap>> copyDescriptions() = 0;
    // Runs `handler` after each change the system announces; replaces an earlier handler, an
    // empty one stops. False when no notification source can be made.
    virtual bool setChangeHandler(std::function<void()> handler) = 0;
};

class BatteryRegistry {
public:
    virtual ~BatteryRegistry() = default;
    // All properties of the first registry entry of `serviceClass`; none when there is none.
    virtual std::optional<QVariantMap> copyProperties(const QString& serviceClass) = 0;
};

// What one reading of the battery takes, read at one moment: every power source's description
// (none when no power-source information can be had) and the properties of the first registry
// entry of the power-source class (none when there is none).
struct BatteryReadout {
    std::optional<QList<QVariantMap>> descriptions;
    std::optional<QVariantMap> registryProperties;
};

class BatteryReadouts {
public:
    virtual ~BatteryReadouts() = default;
    virtual BatteryReadout copyReadout() = 0;
};

// The readout asked of the two layers one after the other: for machines that cannot answer both at
// once, and for tests that describe each layer on its own.
class SeparateBatteryReadouts final : public BatteryReadouts {
public:
    SeparateBatteryReadouts(std::shared_ptr<PowerSources> powerSources, std::shared_ptr<BatteryRegistry> registry)
        : powerSources_(std::move(powerSources)), registry_(std::move(registry)) {}
    BatteryReadout copyReadout() override {
        return {powerSources_->copyDescriptions(), registry_->copyProperties(kPowerSourceClass)};
    }

private:
    std::shared_ptr<PowerSources> powerSources_;
    std::shared_ptr<BatteryRegistry> registry_;
};

using AssertionId = std::uint32_t;

class PowerAssertions {
public:
    virtual ~PowerAssertions() = default;
    // kIOReturnBadArgument for an unknown type, an empty name or a level other than 0 or 255.
    virtual IOReturn create(const QString& type, const QString& name, AssertionId& id,
                            int level = kAssertionLevelOn) = 0;
    // kIOReturnNotFound for an id this process does not hold.
    virtual IOReturn release(AssertionId id) = 0;
};

// A machine on which every power assertion is refused with one status: a service without the
// power layer (a discharge then relies on CH0I alone), and tests of what a refusal leads to.
class RefusedPowerAssertions final : public PowerAssertions {
public:
    explicit RefusedPowerAssertions(IOReturn status = kIOReturnNoDevice) : status_(status) {}
    IOReturn create(const QString&, const QString&, AssertionId& id, int) override {
        id = 0;
        return status_;
    }
    IOReturn release(AssertionId) override { return kIOReturnNotFound; }

private:
    IOReturn status_;
};

class SystemPower {
public:
    using Handler = std::function<void(std::uint32_t messageType, std::int64_t argument)>;
    virtual ~SystemPower() = default;
    // Registers for sleep and wake messages; false when registration fails. A "will sleep"
    // message must be answered with allowPowerChange(argument); the machine waits up to 30 s.
    virtual bool registerForSystemPower(Handler handler) = 0;
    virtual void allowPowerChange(std::int64_t argument) = 0;
};

class DistributedNotifications {
public:
    virtual ~DistributedNotifications() = default;
    virtual int addObserver(const QString& name, std::function<void()> handler) = 0;
    virtual void removeObserver(int token) = 0;
};

// The user at the console as the user database knows them.
struct ConsoleAccount {
    QString name;
    // Their home folder, from the user database; never made up from the name.
    QString home;
};

class ConsoleUser {
public:
    virtual ~ConsoleUser() = default;
    // The user logged in at the console; none when nobody is.
    virtual std::optional<QString> consoleUser() = 0;
    // That user's account; none when nobody is logged in or the user database has no home for them.
    virtual std::optional<ConsoleAccount> consoleAccount() = 0;
    // Runs `handler` after each change of the console user (a log-in, a log-out, a switch), and
    // whenever a change may have been missed; replaces an earlier handler, an empty one stops.
    // False when no such notice can be had: the caller must look again itself.
    virtual bool setChangeHandler(std::function<void()> handler) {
        (void)handler;
        return false;
    }
};

} // namespace platform::power
