#pragma once

#include "BrenmoralixDaemon/service/BrenmoralixDaemon.h"

// The service's collaborators in the real program: the simulated Mac's hardware layers, the
// service's own preference domain and log, the system process runner and the shared readers.
DaemonEnvironment makeProductionEnvironment();
