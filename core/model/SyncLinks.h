#pragma once

#include "core/contract/SharedBatteryState.h"

// What the sync side may reach of the application, each through one narrow interface: the fleet
// state that everything arriving enters, and the remote commands, whose writes take the same path
// as a user's edit. The transports get these at construction; none of them sees the whole model.
namespace devicesync {

// Where a record came from.
enum class Source { Cloud, LocalNetwork, Bluetooth };

// The one entry for every record arriving from any transport.
class FleetReports {
public:
    virtual ~FleetReports() = default;
    // A device's latest state, as `source` delivered it. Main queue.
    virtual void report(const SharedBatteryState& record, Source source) = 0;
    // The device left the fleet (its record was deleted). Main queue.
    virtual void forget(const QString& deviceID, Source source) = 0;
};

// Remote commands for this Mac, handed over as a user's edit would be.
class RemoteCommands {
public:
    virtual ~RemoteCommands() = default;
    virtual void apply(const SharedBatteryState& command, Source source) = 0;
};

struct Links {
    FleetReports* fleet = nullptr;
    RemoteCommands* commands = nullptr;
};

} // namespace devicesync
