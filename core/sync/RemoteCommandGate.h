#pragma once

#include "core/model/SyncLinks.h"
#include "platform/clock/Scheduler.h"
#include "platform/log/Logger.h"
#include "platform/log/RepeatWindow.h"
#include "platform/prefs/Preferences.h"

#include <chrono>
#include <functional>
#include <memory>

// The one gate every remote command for this Mac passes, whichever way it came (this Mac's own
// record in the cloud, the local network, Bluetooth LE), before it reaches the model as a user's edit
// would:
// - a command that names a target names this Mac; one that came over a nearby transport must name
//   it (a peer's command for another device is not ours to carry out);
// - it was not sent by this Mac (its own command, read back from its own record, is not a request);
// - its command time is less than 300 s old and at most 60 s ahead of this Mac's clock (the clocks of
//   two devices differ a little; a time far ahead would outrank every real command until it came),
//   and later than the last command applied, which is kept in the preferences so that a recorded
//   command cannot be played again, not even after a restart; a command whose time cannot be kept is
//   not applied.
namespace devicesync {

class RemoteCommandGate final : public RemoteCommands {
public:
    static const QString kLastAppliedKey; // "bx_lastAppliedCommandTime", seconds since 1970
    static constexpr std::chrono::seconds kMaximumAge{300};
    static constexpr std::chrono::seconds kMaximumClockSkew{60};

    struct Collaborators {
        platform::Scheduler* scheduler = nullptr;
        std::shared_ptr<platform::Preferences> defaults;
        // This Mac's device identity.
        std::function<QString()> currentDeviceID;
        // Where accepted commands go.
        RemoteCommands* accepted = nullptr;
    };

    explicit RemoteCommandGate(Collaborators collaborators);

    // Main queue.
    void apply(const SharedBatteryState& command, Source source) override;
    // The time of the last command let through, as kept across restarts; nothing before the first.
    std::optional<platform::WallTime> lastApplied() const;

private:
    bool admits(const SharedBatteryState& command, Source source, QString& why) const;

    platform::Scheduler& scheduler_;
    std::shared_ptr<platform::Preferences> defaults_;
    std::function<QString()> currentDeviceID_;
    RemoteCommands* accepted_;
    platform::Logger log_{QStringLiteral("FleetSync")};
    // A peer may send refused commands as fast as it likes: each reason once, then a count a minute.
    platform::RepeatedLines refusals_;
};

} // namespace devicesync
