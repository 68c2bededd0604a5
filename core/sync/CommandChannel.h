#pragma once

#include "core/contract/SharedBatteryState.h"

// A transport that carries remote commands straight to a nearby device, beside the record store:
// the local network and Bluetooth LE each provide one. The remote-control write offers every command
// to each channel it was given; what a channel receives from its peers goes to the `RemoteCommands`
// of `SyncLinks.h` (which checks the target, the command's age and its order before anything is
// applied), never to the model directly.
namespace devicesync {

class CommandChannel {
public:
    virtual ~CommandChannel() = default;

    // Hands the command to a connected peer for sending, written as the channel's peers read it (the
    // request's members, as SharedBatteryState::localSyncCommandDictionary has them). True only when
    // it was handed over; false when there is no peer, no key, or the command cannot be written (a
    // number that is not finite): the caller must not take false for delivered. Main queue; returns
    // at once.
    virtual bool send(const RemoteCommand& command) = 0;
};

} // namespace devicesync
