#pragma once

#include <QString>

namespace platform {

// Where the macOS command-line tools that the programs run live on this machine. Callers name a tool
// by its macOS path ("/usr/bin/pmset"); in this build the stand-ins installed with the programs
// answer for it, always by an absolute path and never through a PATH search.
QString systemToolPath(const QString& macPath);

// Where a simulated Mac under BRX_ROOT may keep its own copy of the stand-ins, for a user who cannot
// reach the build folder; empty without BRX_ROOT.
QString simulatedToolsDir();

} // namespace platform
