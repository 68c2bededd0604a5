#pragma once

#include "core/contract/SharedBatteryState.h"
#include "core/sync/CloudContext.h"
#include "core/sync/CommandChannel.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace devicesync {

// Remote control through the status records: a command written into the target's record, changing
// only its keys, and offered to the nearby transports; and the latest-state read of one record,
// commands included. Main queue only.
class CloudRemoteControl final : public QObject {
    Q_OBJECT

public:
    // Says how far a remote-control write got: nothing when the command is in the target's record,
    // or (without a database) was handed to a nearby peer; otherwise why it was not delivered. A
    // command that went nowhere (demo mode, no database and no peer) is never reported as delivered.
    using RemoteControlCompletion = std::function<void(std::optional<QString> notDelivered)>;

    // `channels`: the nearby transports a remote-control write is offered to besides the record store.
    CloudRemoteControl(CloudContext& context, std::vector<CommandChannel*> channels);

    bool isDemoMode() const { return isDemoMode_; }
    void setDemoMode(bool on) { isDemoMode_ = on; }

    // Writes `command` (its time is set here) into the target's status record, changing only its
    // keys, with one retry, after offering it to the nearby transports. No target means this Mac. A
    // target must be a well-formed id of a device in the registry (or this Mac).
    void syncRemoteControl(RemoteCommand command, RemoteControlCompletion completion = {});
    // One device's state from its record, or this Mac's; nothing when it cannot be had. Always
    // answers, on the main queue (at once without a database).
    void fetchLatestState(const std::optional<QString>& deviceID,
                          std::function<void(std::optional<SharedBatteryState>)> completion);

private:
    void saveRemoteControl(platform::cloud::Record record, bool checkRegistry, int retriesLeft,
                           std::shared_ptr<RemoteControlCompletion> completion);

    CloudContext& context_;
    std::vector<CommandChannel*> channels_;
    bool isDemoMode_ = false;
};

} // namespace devicesync
