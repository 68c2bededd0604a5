#pragma once

#include <QString>

#include <optional>

namespace platform {

// The name the user gave this computer, as other devices should show it: the desktop's pretty host
// name (PRETTY_HOSTNAME in machine-info, which the desktop's settings write), else the network host
// name; nothing when neither is set. Under BRX_ROOT the machine-info file is the simulated Mac's own,
// so two simulated Macs on one machine can carry different names.
std::optional<QString> hostDisplayName();

// The same, from the machine-info file at `machineInfoPath` and the network host name given.
std::optional<QString> hostDisplayName(const QString& machineInfoPath, const QString& networkHostName);

} // namespace platform
