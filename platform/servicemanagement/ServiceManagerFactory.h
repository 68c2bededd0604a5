#pragma once

#include "platform/process/ProcessRunner.h"
#include "platform/servicemanagement/ServiceManager.h"

#include <memory>

namespace platform::servicemanagement {

enum class Backend { Simulated, Systemd };

// The back end of this process: BRX_SERVICE_MANAGER ("simulated" or "systemd") when set, otherwise
// the build's choice (systemd for a build made for a system install, the simulated Mac otherwise).
Backend configuredBackend();

// The service manager of the application in `bundlePath` (login items start that bundle's program).
// `runner` must outlive it.
std::unique_ptr<ServiceManager> makeServiceManager(ProcessRunner& runner, const QString& bundlePath);

} // namespace platform::servicemanagement
