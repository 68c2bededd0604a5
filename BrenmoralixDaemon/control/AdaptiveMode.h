#pragma once

#include "BrenmoralixDaemon/control/ChargeRequests.h"
#include "BrenmoralixDaemon/control/ChargeSettings.h"
#include "BrenmoralixDaemon/control/ServiceLog.h"
#include "BrenmoralixDaemon/control/ServiceReaders.h"
#include "platform/clock/Scheduler.h"

// Adaptive mode: while the user has it on, it owns the limit and the three switches and picks them
// from the battery's use. Not built yet: an evaluation is the plain tier pass.
class AdaptiveMode {
public:
    struct Links {
        platform::Scheduler& scheduler;
        ServiceLog& log;
        ServiceNotices& notices;
        SettingsInForce& settings;
        ChargeRequests& charge;
    };

    explicit AdaptiveMode(Links links);
    virtual ~AdaptiveMode() = default;
    AdaptiveMode(const AdaptiveMode&) = delete;
    AdaptiveMode& operator=(const AdaptiveMode&) = delete;

    // Runs after settings changes and on every enforcement tick while adaptive mode is on.
    virtual void evaluate();

private:
    Links links_;
};
