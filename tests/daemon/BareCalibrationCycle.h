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
          discharge({.scheduler = scheduler,
                     .log = log,
                     .notices = notices,
                     .charge = charge,
                     .smcQueue = smcQueue,
                     .assertions = assertions,
                     .systemInfo = systemInfo,
                     .calibrationRunning = [] { return false; },
                     .lifetime = lifetime,
                     .readBattery = [] { return std::optional<BatteryHardwareReading>(); }}),
          cycle({.scheduler = scheduler,
                 .log = log,
                 .preferences = preferences,
                 .notices = notices,
                 .settings = settings,
                 .charge = charge,
                 .smcQueue = smcQueue,
                 .systemInfo = systemInfo,
                 .discharge = discharge,
                 .assertions = assertions,
                 .lifetime = lifetime}) {}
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
