#pragma once

#include "platform/clock/Scheduler.h"

#include <QString>

#include <functional>
#include <optional>

namespace platform {

// The name the user gave this computer, as other devices should show it: the desktop's pretty host
// name (PRETTY_HOSTNAME in machine-info, which the desktop's settings write), else the network host
// name; nothing when neither is set. Under BRX_ROOT the machine-info file is the simulated Mac's own,
// so two simulated Macs on one machine can carry different names.
std::optional<QString> hostDisplayName();

// The same, from the machine-info file at `machineInfoPath` and the network host name given.
std::optional<QString> hostDisplayName(const QString& machineInfoPath, const QString& networkHostName);

// The display name as `read` gives it (hostDisplayName() by default), read again only once the
// last read is older than `maxAge`: the name goes out with this Mac's state at every reading and
// every status save, and each read opens a file. A rename shows within `maxAge`. One queue only.
class RecentHostDisplayName {
public:
    using Read = std::function<std::optional<QString>()>;
    static constexpr Duration kMaxAge = std::chrono::minutes(1);

    explicit RecentHostDisplayName(
        Scheduler& clock, Read read = [] { return hostDisplayName(); }, Duration maxAge = kMaxAge);

    std::optional<QString> operator()();

private:
    Scheduler& clock_;
    const Read read_;
    const Duration maxAge_;
    std::optional<QString> name_;
    std::optional<MonotonicTime> readAt_;
};

} // namespace platform
