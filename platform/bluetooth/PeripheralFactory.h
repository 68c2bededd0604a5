#pragma once

#include "platform/bluetooth/GattPeripheral.h"
#include "platform/machine/MachineChannel.h"

namespace platform::bluetooth {

// The application's peripheral: Qt Bluetooth on BlueZ where the machine has a controller, else
// the simulated Mac's radio over `channel`.
PeripheralFactory defaultPeripheralFactory(std::shared_ptr<machine::MachineChannel> channel);

} // namespace platform::bluetooth
