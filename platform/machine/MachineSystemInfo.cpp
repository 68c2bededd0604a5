/*
 * Answers questions about the machine from a single "system.info" reply, which the getters share
 * through info(); the user ID alone comes from the local process.
 */
#include "platform/machine/MachineSystemInfo.h"

#include <unistd.h>

namespace platform::machine {

MachineSystemInfo::MachineSystemInfo(std::shared_ptr<MachineChannel> channel) : channel_(std::move(channel)) {}

QJsonObject MachineSystemInfo::info() const {
    std::lock_guard lock(mutex_);
    // Empty means no usable answer yet. The lock is held across the call, so threads arriving
    // together ask one at a time and the first success serves the rest.
    if (cached_.isEmpty()) {
        const MachineReply reply = channel_->call(QStringLiteral("system.info"));
        if (reply.ok)
            cached_ = reply.result;
    }
    return cached_;
}

std::optional<std::int64_t> MachineSystemInfo::appleSiliconFlag() const {
    const QJsonValue flag = info().value(QStringLiteral("arm64"));
    // An "arm64" of 0 is a real answer and gives 0; a missing key or a true/false value gives no
    // flag.
    return flag.isDouble() ? std::optional<std::int64_t>(flag.toInteger()) : std::nullopt;
}

std::optional<QString> MachineSystemInfo::model() const {
    const QString model = info().value(QStringLiteral("model")).toString();
    return model.isEmpty() ? std::nullopt : std::optional<QString>(model);
}

OperatingSystemVersion MachineSystemInfo::operatingSystemVersion() const {
    const QJsonObject i = info();
    return OperatingSystemVersion{i.value(QStringLiteral("osMajor")).toInt(),
                                  i.value(QStringLiteral("osMinor")).toInt(),
                                  i.value(QStringLiteral("osPatch")).toInt()};
}

uid_t MachineSystemInfo::userId() const {
    return ::getuid();
}

} // namespace platform::machine
