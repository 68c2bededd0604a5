#pragma once

#include "BrenmoralixDaemon/control/AdaptiveMode.h"
#include "BrenmoralixDaemon/control/ChargeRequests.h"
#include "BrenmoralixDaemon/control/ChargeSettings.h"
#include "BrenmoralixDaemon/control/MainQueue.h"
#include "BrenmoralixDaemon/control/NativeLimitObserver.h"
#include "BrenmoralixDaemon/control/SMCQueue.h"
#include "BrenmoralixDaemon/control/ServiceLog.h"
#include "BrenmoralixDaemon/control/ServiceReaders.h"
#include "BrenmoralixDaemon/telemetry/TelemetryServices.h"
#include "platform/clock/Scheduler.h"
#include "platform/process/ProcessRunner.h"

#include <QString>

// The 60 s enforcement tick: decides again, re-checks macOS's overrides, heals a drifted SMC limit
// and collects the power-drain telemetry shown in the record. Not built yet: it does not tick and
// there is no drain report.
class EnforcementTimer {
public:
    struct Links {
        platform::Scheduler& scheduler;
        ServiceLog& log;
        SMCQueue& smcQueue;
        const SettingsInForce& settings;
        ChargeRequests& charge;
        AdaptiveMode& adaptive;
        NativeLimitObserver& nativeLimit;
        BatteryHistory& history;
        ServiceNotices& notices;
        PowerDrainTelemetry& powerDrain;
        platform::ProcessRunner& processRunner;
        ServiceLifetime lifetime;
    };

    explicit EnforcementTimer(Links links);
    EnforcementTimer(const EnforcementTimer&) = delete;
    EnforcementTimer& operator=(const EnforcementTimer&) = delete;

    // At service start: starts the tick.
    void activate();

    // The last drain report as JSON text; empty when none.
    const QString& powerDrainJSON() const { return cachedPowerDrainJSON_; }

private:
    Links links_;
    QString cachedPowerDrainJSON_;
};
