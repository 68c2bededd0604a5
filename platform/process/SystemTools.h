#pragma once

#include <QString>

namespace platform {

// Where the macOS command-line tools that the programs run live on this machine. Callers name a tool
// by its macOS path ("/usr/bin/pmset"); in this build the stand-ins installed with the programs
// answer for it, always by an absolute path and never through a PATH search.
QString systemToolPath(const QString& macPath);

} // namespace platform
