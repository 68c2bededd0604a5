#pragma once

#include "core/contract/SharedBatteryState.h"

#include <functional>
#include <optional>

// A battery reader: delivers readings to one callback and takes a reading on request.
class BatteryDataSource {
public:
    virtual ~BatteryDataSource() = default;

    // Starts delivering readings to `onUpdate` (replacing an earlier callback).
    virtual void startMonitoring(std::function<void(const SharedBatteryState&)> onUpdate) = 0;
    // Hands `onLoad` what the system draws, in watts, as the machine measures it, with each reading
    // and just before it; nothing where it measures none. A reader of no machine never calls it. The
    // shared record carries no such figure: it is this machine's alone.
    virtual void observeSystemLoad(std::function<void(std::optional<double>)> onLoad) { (void)onLoad; }
    // Asks for a reading now; skipped when it comes within the reader's throttle of the last one.
    virtual void update() = 0;
};
