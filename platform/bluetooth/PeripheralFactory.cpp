/*
 * Chooses the peripheral when the returned factory is called, not when it is made, so each call
 * looks for a controller afresh.
 */
#include "platform/bluetooth/PeripheralFactory.h"

#include "platform/bluetooth/QtPeripheral.h"
#include "platform/bluetooth/SimulatedPeripheral.h"

namespace platform::bluetooth {

PeripheralFactory defaultPeripheralFactory(std::shared_ptr<machine::MachineChannel> channel) {
    return [channel = std::move(channel)](std::shared_ptr<SerialQueue> queue,
                                          PeripheralDelegate& delegate) -> std::unique_ptr<GattPeripheral> {
        if (QtBluetoothLink::controllerPresent())
            return std::make_unique<LinkedPeripheral>(std::make_unique<QtBluetoothLink>(), std::move(queue), delegate);
        // Copied, not moved, because the factory may be called again and needs its channel then.
        return std::make_unique<SimulatedPeripheral>(channel, std::move(queue), delegate);
    };
}

} // namespace platform::bluetooth
