#pragma once

#include "BrenmoralixDaemon/adapters/ServiceReaders.h"
#include "BrenmoralixDaemon/control/AdaptiveMode.h"
#include "BrenmoralixDaemon/control/ChargeRequests.h"
#include "BrenmoralixDaemon/control/ChargeSettings.h"
#include "BrenmoralixDaemon/control/DrainTelemetry.h"
#include "BrenmoralixDaemon/control/MainQueue.h"
#include "BrenmoralixDaemon/control/NativeLimitObserver.h"
#include "BrenmoralixDaemon/log/ServiceLog.h"
#include "BrenmoralixDaemon/smc/SMCQueue.h"
#include "BrenmoralixDaemon/telemetry/TelemetryServices.h"
#include "platform/clock/Scheduler.h"
#include "platform/pmset/PmsetReadings.h"
#include "platform/sysinfo/SystemInfo.h"

#include <QString>

#include <cstdint>
#include <optional>

// The 60 s enforcement tick, the service's heartbeat besides the readings: decides again (or lets
// adaptive mode decide), offers the weekly report, switches macOS's overrides off again if they
// came back, collects the power-drain telemetry shown in the record, and puts the SMC's limit back
// when something else changed it.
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
        platform::pmset::PmsetReadings& pmset;
        ServiceLifetime lifetime;
        // Whether the Mac is Apple silicon, where the firmware's CHLS caps the charge too.
        const platform::SystemInfo& systemInfo;
    };

    static constexpr double kIntervalSeconds = 60;

    explicit EnforcementTimer(Links links);
    ~EnforcementTimer();
    EnforcementTimer(const EnforcementTimer&) = delete;
    EnforcementTimer& operator=(const EnforcementTimer&) = delete;

    // At service start: the first tick comes 60 s later, then one every 60 s for the life of the
    // service.
    void activate();
    // One tick (the timer's work; tests and benchmarks call it directly).
    void tick();

    // The last drain report as JSON text; empty when none.
    const QString& powerDrainJSON() const { return drain_.powerDrainJSON(); }

private:
    // What the SMC's limit keys should hold now: BCLM, and CHLS where the firmware has it.
    struct LimitKeys {
        std::uint8_t bclm = 100;
        std::optional<std::uint8_t> chls;
    };
    LimitKeys expectedLimitKeys() const;
    // Reads the limit keys back on the SMC queue and re-applies the limit when the SMC holds another
    // one: a held battery actuates nothing, so this is where a key someone else changed comes back.
    void pollLimitKeys();

    Links links_;
    DrainTelemetry drain_;
    platform::WorkItem timer_;
};
