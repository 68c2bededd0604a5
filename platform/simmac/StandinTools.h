#pragma once

#include <QString>
#include <QStringList>

namespace platform::simmac {

class SimulatedMac;

// What a command-line tool printed and how it ended.
struct ToolResult {
    QString standardOutput;
    QString standardError;
    int exitStatus = 0;
};

// The macOS `pmset` as far as the system uses it: "-g battlimit", "-g custom", "-g assertions",
// "-a chargelimit N", "-a optimizebatterycharging 0|1", "-a hardwareapplemode 0|1". Anything else
// prints a usage message and fails, as the real tool does.
ToolResult runPmset(SimulatedMac& mac, const QStringList& args);

// The macOS `defaults` for `user`: read, write (-int, -float, -bool, -string or a bare text) and
// delete.
ToolResult runDefaults(SimulatedMac& mac, const QString& user, const QStringList& args);

} // namespace platform::simmac
