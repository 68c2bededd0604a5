/*
 * Decides once per process whether this is an Apple-silicon machine, asking the installed machine
 * or, when there is none, a MachineSystemInfo made for the question.
 */
#include "core/model/AppleSiliconMac.h"

#include "platform/machine/MachineSystemInfo.h"

#include <mutex>

namespace {

std::mutex machineMutex;
std::shared_ptr<const platform::SystemInfo> installedMachine;

bool decideOnce() {
    std::shared_ptr<const platform::SystemInfo> machine;
    {
        const std::lock_guard lock(machineMutex);
        // The copy shares ownership, so the machine outlives a replacement while it is queried
        // outside the lock.
        machine = installedMachine;
    }
    if (!machine)
        machine = std::make_shared<platform::machine::MachineSystemInfo>();
    return machine->isAppleSilicon();
}

} // namespace

bool isAppleSiliconMac() {
    static const bool flag = decideOnce(); // thread-safe one-time initialisation
    return flag;
}

void setAppleSiliconMachine(std::shared_ptr<const platform::SystemInfo> machine) {
    const std::lock_guard lock(machineMutex);
    installedMachine = std::move(machine);
}
