#pragma once

#include "core/contract/SharedBatteryState.h"

#include <functional>

// A battery reader: delivers readings to one callback and takes a reading on request.
class BatteryDataSource {
public:
    virtual ~BatteryDataSource() = default;

    // Starts delivering readings to `onUpdate` (replacing an earlier callback).
    virtual void startMonitoring(std::function<void(const SharedBatteryState&)> onUpdate) = 0;
    // Asks for a reading now; skipped when it comes within the reader's throttle of the last one.
    virtual void update() = 0;
};
