#pragma once

#include "platform/sysinfo/SystemInfo.h"

namespace platform {

// The Linux machine the programs run on: Apple silicon where the processor is a 64-bit ARM one (a
// Mac running Linux), the model as the firmware names it (DMI's product name, or the device tree's
// model on ARM), and the kernel's version as the operating system's, which is not macOS: none of
// macOS's own charging modes exist on it.
class HostSystemInfo final : public SystemInfo {
public:
    std::optional<std::int64_t> appleSiliconFlag() const override;
    std::optional<QString> model() const override;
    OperatingSystemVersion operatingSystemVersion() const override;
    bool isMacOS() const override { return false; }
    uid_t userId() const override;
};

} // namespace platform
