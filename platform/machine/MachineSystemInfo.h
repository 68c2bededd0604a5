#pragma once

#include "platform/machine/MachineChannel.h"
#include "platform/sysinfo/SystemInfo.h"

#include <memory>
#include <mutex>

namespace platform::machine {

// The hardware kind, model and operating system of the simulated Mac. They are fixed for the
// machine's life, so the first answer is kept. An unreachable machine reports no Apple-silicon
// flag, no model and version 0.0.0, and is asked again next time.
class MachineSystemInfo final : public SystemInfo {
public:
    explicit MachineSystemInfo(std::shared_ptr<MachineChannel> channel = MachineChannel::shared());

    std::optional<std::int64_t> appleSiliconFlag() const override;
    std::optional<QString> model() const override;
    OperatingSystemVersion operatingSystemVersion() const override;
    uid_t userId() const override;

private:
    QJsonObject info() const;

    std::shared_ptr<MachineChannel> channel_;
    mutable std::mutex mutex_;
    mutable QJsonObject cached_;
};

} // namespace platform::machine
