/*
 * Answers the machine questions from a profile fixed at construction, so results do not depend on
 * the host, except the user id, which falls back to the process's own when unset.
 */
#include "platform/sysinfo/ProfileSystemInfo.h"

#include <unistd.h>

namespace platform {

ProfileSystemInfo::ProfileSystemInfo(MachineProfile profile) : profile_(std::move(profile)) {}

std::optional<std::int64_t> ProfileSystemInfo::appleSiliconFlag() const {
    return profile_.appleSiliconFlag;
}

std::optional<QString> ProfileSystemInfo::model() const {
    return profile_.model;
}

OperatingSystemVersion ProfileSystemInfo::operatingSystemVersion() const {
    return profile_.operatingSystemVersion;
}

uid_t ProfileSystemInfo::userId() const {
    return profile_.userId.value_or(::getuid());
}

} // namespace platform
