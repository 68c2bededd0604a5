#pragma once

#include "platform/machine/MachineSystemInfo.h"
#include "platform/power/MachinePower.h"
#include "platform/simmac/InProcessChannel.h"
#include "platform/smc/MachineSmcClient.h"
#include "platform/thermal/MachineThermalState.h"

#include <memory>

namespace platform::simmac {

// Every hardware layer of one client of the simulated Mac, sharing one channel. The easy way for
// a test to put code on an in-process machine:
//
//     ManualScheduler clock;
//     SimulatedMac mac(*SimulatedMacProfile::named("intel"), clock);
//     auto hardware = MachineHardware::inProcess(mac, clock);
//     hardware.smc->open();
struct MachineHardware {
    std::shared_ptr<MachineChannel> channel;
    std::shared_ptr<smc::UserClient> smc;
    std::shared_ptr<power::PowerSources> powerSources;
    std::shared_ptr<power::BatteryRegistry> batteryRegistry;
    std::shared_ptr<power::PowerAssertions> powerAssertions;
    std::shared_ptr<power::SystemPower> systemPower;
    std::shared_ptr<power::DistributedNotifications> distributedNotifications;
    std::shared_ptr<power::ConsoleUser> consoleUser;
    std::shared_ptr<thermal::ThermalStateSource> thermalState;
    std::shared_ptr<SystemInfo> systemInfo;

    static MachineHardware over(std::shared_ptr<MachineChannel> channel) {
        MachineHardware h;
        h.channel = channel;
        h.smc = std::make_shared<smc::MachineSmcClient>(channel);
        h.powerSources = std::make_shared<power::MachinePowerSources>(channel);
        h.batteryRegistry = std::make_shared<power::MachineBatteryRegistry>(channel);
        h.powerAssertions = std::make_shared<power::MachinePowerAssertions>(channel);
        h.systemPower = std::make_shared<power::MachineSystemPower>(channel);
        h.distributedNotifications = std::make_shared<power::MachineDistributedNotifications>(channel);
        h.consoleUser = std::make_shared<power::MachineConsoleUser>(channel);
        h.thermalState = std::make_shared<thermal::MachineThermalState>(channel);
        h.systemInfo = std::make_shared<machine::MachineSystemInfo>(channel);
        return h;
    }

    // Layers on a machine in this process; events arrive through `scheduler`'s main queue.
    static MachineHardware inProcess(SimulatedMac& mac, Scheduler& scheduler = Scheduler::shared()) {
        return over(std::make_shared<InProcessChannel>(mac, scheduler));
    }

    // Layers on the simulated Mac program, through the process's shared socket channel.
    static MachineHardware overSocket() { return over(MachineChannel::shared()); }
};

} // namespace platform::simmac
