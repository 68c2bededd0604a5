#pragma once

#include "platform/clock/Scheduler.h"
#include "platform/process/ProcessRunner.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// What pmset shows of macOS's power management, as the text the tool prints: the custom power
// settings (`pmset -g custom`), macOS's own charge limit (`pmset -g battlimit`) and the
// power-assertion listing (`pmset -g assertions`). pmset itself
// only formats what the power-management layer holds; where that layer can be asked directly, a
// reading starts no process.
namespace platform::pmset {

class PmsetReadings {
public:
    virtual ~PmsetReadings() = default;
    // The text of `pmset -g custom`; none when it cannot be had. Waits for it (bounded).
    virtual std::optional<QString> customSettings() = 0;
    // The text of `pmset -g battlimit` (macOS's own charge limit and why it is overridden); none
    // when it cannot be had. Waits for it (bounded).
    virtual std::optional<QString> chargeLimitSettings() = 0;
    // The text of `pmset -g assertions`, handed to `done` on the main queue of `scheduler`, never
    // within this call; none when it cannot be had. A reading that can take long is made off the
    // main queue.
    virtual void assertionListing(Scheduler& scheduler, std::function<void(std::optional<QString>)> done) = 0;
};

// The changes the service makes with pmset and defaults (macOS's own charge limit, the console
// user's Battery-settings preference), taken by the layer that holds those settings where it can
// be asked directly, so that a change starts no process. Each answers as the tool's run would:
// its exit status and output, or why it did not run. Main queue; waits for the answer (bounded).
class ToolLayer {
public:
    virtual ~ToolLayer() = default;
    // `pmset ARGUMENTS`.
    virtual ProcessResult pmset(const QStringList& arguments) = 0;
    // `defaults ARGUMENTS`, run as `user`.
    virtual ProcessResult defaults(const QString& user, const QStringList& arguments) = 0;
};

} // namespace platform::pmset
