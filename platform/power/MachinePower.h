/*
 * Declares the power layers that get their readings and changes from a machine channel. Each
 * object shares ownership of its channel, so the channel is still there when a destructor takes
 * its handler off. Readings are asked for anew at each call and nothing is cached; what an object
 * remembers is limited to its handler tokens and, for system power, the registration it answers
 * with.
 */
#pragma once

#include "platform/machine/MachineChannel.h"
#include "platform/power/PowerLayers.h"

#include <map>
#include <memory>
#include <mutex>

// The power layers of the simulated Mac, over a machine channel (the socket by default).
namespace platform::power {

// Holds one channel handler at most, which runs on the "powerSources" event; the destructor
// removes it, so the handler is not called for an object that is gone.
class MachinePowerSources final : public PowerSources {
public:
    explicit MachinePowerSources(std::shared_ptr<machine::MachineChannel> channel = machine::MachineChannel::shared());
    ~MachinePowerSources() override;
    std::optional<QList<QVariantMap>> copyDescriptions() override;
    bool setChangeHandler(std::function<void()> handler) override;

private:
    std::shared_ptr<machine::MachineChannel> channel_;
    // The channel's token for the present handler; 0 while there is none.
    int token_ = 0;
};

// Follows no events, so unlike its neighbours it needs no token and no destructor of its own.
class MachineBatteryRegistry final : public BatteryRegistry {
public:
    explicit MachineBatteryRegistry(
        std::shared_ptr<machine::MachineChannel> channel = machine::MachineChannel::shared());
    std::optional<QVariantMap> copyProperties(const QString& serviceClass) override;

private:
    std::shared_ptr<machine::MachineChannel> channel_;
};

// Both halves of a battery reading in one request to the machine.
class MachineBatteryReadouts final : public BatteryReadouts {
public:
    explicit MachineBatteryReadouts(
        std::shared_ptr<machine::MachineChannel> channel = machine::MachineChannel::shared());
    BatteryReadout copyReadout() override;

private:
    std::shared_ptr<machine::MachineChannel> channel_;
};

// Assertions belong to the channel's session: they end with it, as a process's assertions end
// with the process.
class MachinePowerAssertions final : public PowerAssertions {
public:
    explicit MachinePowerAssertions(
        std::shared_ptr<machine::MachineChannel> channel = machine::MachineChannel::shared());
    IOReturn create(const QString& type, const QString& name, AssertionId& id, int level = kAssertionLevelOn) override;
    IOReturn release(AssertionId id) override;

private:
    std::shared_ptr<machine::MachineChannel> channel_;
};

// registerForSystemPower() has to succeed before allowPowerChange() sends anything, since the
// answer carries the registration number.
class MachineSystemPower final : public SystemPower {
public:
    explicit MachineSystemPower(std::shared_ptr<machine::MachineChannel> channel = machine::MachineChannel::shared());
    ~MachineSystemPower() override;
    bool registerForSystemPower(Handler handler) override;
    void allowPowerChange(std::int64_t argument) override;

private:
    std::shared_ptr<machine::MachineChannel> channel_;
    // The number the machine gave at the last successful registration; 0 until then.
    std::uint32_t registration_ = 0;
    int token_ = 0;
};

// Hands out its own tokens and maps them to the channel's, so callers never hold a token that
// belongs to the channel.
class MachineDistributedNotifications final : public DistributedNotifications {
public:
    explicit MachineDistributedNotifications(
        std::shared_ptr<machine::MachineChannel> channel = machine::MachineChannel::shared());
    ~MachineDistributedNotifications() override;
    int addObserver(const QString& name, std::function<void()> handler) override;
    void removeObserver(int token) override;

private:
    std::shared_ptr<machine::MachineChannel> channel_;
    std::map<int, int> channelTokens_; // our token -> channel handler token
    // Starts at 1 and only counts up, so a removed observer's token is not given to a later one.
    int next_ = 1;
};

// Its change handler also runs when the event stream comes back, so a handler must ask for the
// user again and not assume that it changed.
class MachineConsoleUser final : public ConsoleUser {
public:
    explicit MachineConsoleUser(std::shared_ptr<machine::MachineChannel> channel = machine::MachineChannel::shared());
    ~MachineConsoleUser() override;
    std::optional<QString> consoleUser() override;
    std::optional<ConsoleAccount> consoleAccount() override;
    bool setChangeHandler(std::function<void()> handler) override;

private:
    std::shared_ptr<machine::MachineChannel> channel_;
    int token_ = 0;
};

} // namespace platform::power
