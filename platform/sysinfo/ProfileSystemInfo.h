#pragma once

#include "platform/sysinfo/SystemInfo.h"

namespace platform {

// The machine described by a fixed profile: an Apple-silicon MacBook Pro on macOS 26.4.0 unless the
// caller describes another one (an Intel Mac, an older system, a machine without a model).
struct MachineProfile {
    std::optional<std::int64_t> appleSiliconFlag = 1;
    std::optional<QString> model = QStringLiteral("MacBookPro18,3");
    OperatingSystemVersion operatingSystemVersion{26, 4, 0};
    // No value: the process's own real user id.
    std::optional<uid_t> userId;
};

class ProfileSystemInfo final : public SystemInfo {
public:
    explicit ProfileSystemInfo(MachineProfile profile = {});

    std::optional<std::int64_t> appleSiliconFlag() const override;
    std::optional<QString> model() const override;
    OperatingSystemVersion operatingSystemVersion() const override;
    uid_t userId() const override;

private:
    const MachineProfile profile_;
};

} // namespace platform
