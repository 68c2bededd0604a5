#pragma once

#include "BrenmoralixDaemon/control/CalibrationCycle.h"
#include "BrenmoralixDaemon/control/SailingDischarge.h"
#include "platform/sysinfo/ProfileSystemInfo.h"

#include <memory>

// A calibration cycle with nothing underneath it: no SMC (its writes fail quietly), no power
// assertions, a discharge that is never started. For tests of the components that read or start
// the cycle without running it on a machine.
struct BareCalibrationCycle {
    BareCalibrationCycle(platform::Scheduler& scheduler, ServiceLog& log, platform::Preferences& preferences,
                         ServiceNotices& notices, SettingsInForce& settings, ChargeRequests& charge)
        : smcQueue(scheduler, std::make_shared<SMCManager>(nullptr)),
          discharge({scheduler, log, notices, charge, smcQueue, assertions, systemInfo, [] { return false; }, lifetime,
                     [] { return std::optional<BatteryHardwareReading>(); }}),
          cycle({scheduler, log, preferences, notices, settings, charge, smcQueue, systemInfo, discharge, assertions,
                 lifetime}) {}
    BareCalibrationCycle(const BareCalibrationCycle&) = delete;
    BareCalibrationCycle& operator=(const BareCalibrationCycle&) = delete;

    platform::power::RefusedPowerAssertions assertions;
    platform::ProfileSystemInfo systemInfo;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    ServiceLifetime lifetime = alive;
    SMCQueue smcQueue;
    SailingDischarge discharge;
    CalibrationCycle cycle;
};
