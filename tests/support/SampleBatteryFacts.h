#pragma once

#include "Brenmoralix/pages/insight/HardwareBatteryInfo.h"

namespace testsupport {

// The facts of a healthy battery a year old, as the registry gives them, for the pages that show
// them in tests and benchmarks.
inline HardwareBatteryInfo sampleBatteryFacts() {
    HardwareBatteryInfo info;
    info.cycleCount = 412;
    info.designCapacity = 4563;
    info.maxCapacity = 4382;
    info.healthPercent = 96.03;
    return info;
}

} // namespace testsupport
