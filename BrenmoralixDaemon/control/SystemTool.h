#pragma once

#include "platform/process/ProcessRunner.h"

#include <QString>
#include <QStringList>

#include <functional>

// The macOS command-line tools the service runs for macOS's own power settings (pmset, and
// defaults through sudo), named by their macOS path. Runs that block the main queue are bounded:
// a tool that hangs is stopped after the time-out and the overrun is logged, so the service goes
// on deciding about the battery.
namespace system_tool {

inline const QString kPmset = QStringLiteral("/usr/bin/pmset");
inline const QString kSudo = QStringLiteral("/usr/bin/sudo");
inline const QString kDefaults = QStringLiteral("/usr/bin/defaults");

inline constexpr double kTimeoutSeconds = 5;

// The request for `macPath` with `arguments`: the stand-in of that tool here, bounded.
platform::ProcessRequest request(const QString& macPath, const QStringList& arguments);

// Runs the tool and waits for it; `log` gets one line ("<tool> <arguments> overran ...") when it
// overran its time-out.
platform::ProcessResult run(platform::ProcessRunner& runner, const QString& macPath, const QStringList& arguments,
                            const std::function<void(const QString&)>& log);

// The tool's standard output as text, or none when it did not start or printed nothing that
// decodes (a failed exit status still counts as output, as callers read what it printed).
std::optional<QString> outputText(const platform::ProcessResult& result);

} // namespace system_tool
