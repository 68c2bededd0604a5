#pragma once

#include "core/contract/PowerDrainModels.h"
#include "core/contract/TravelChargePlan.h"

#include <QString>

#include <functional>
#include <optional>

// What the service asks of its telemetry and planning engines. Until those engines are built the
// service holds the idle forms below: no travel plan, and no drain report.

// Travel charge plans prepared from calendar events.
class TravelPlanning {
public:
    virtual ~TravelPlanning() = default;
    // The plan whose charge window is open now (the one departing first); none when no plan is due.
    virtual std::optional<TravelChargePlan> activeChargePlan() const { return std::nullopt; }
    // Notes that charging started for `plan`; nothing when no stored plan matches it.
    virtual void markCharging(const TravelChargePlan& plan) { (void)plan; }
    // Looks through the calendar for new travel candidates; runs on a utility queue.
    virtual void reharvest() {}
};

// Power drain while on battery.
class PowerDrainTelemetry {
public:
    // Runs "/usr/bin/pmset -g assertions" and answers its text, or nothing.
    using PmsetRunner = std::function<std::optional<QString>()>;

    virtual ~PowerDrainTelemetry() = default;
    // A report only while on battery; nothing otherwise.
    virtual std::optional<PowerDrainReport> collectSnapshot(double batteryWatts, double percentage,
                                                            const QString& powerSource, const PmsetRunner& runPmset) {
        (void)batteryWatts;
        (void)percentage;
        (void)powerSource;
        (void)runPmset;
        return std::nullopt;
    }
};

// The notices the drain telemetry raises; each passes the notification manager's cooldown, so a
// lasting condition does not repeat its notice every minute.
class DrainNotices {
public:
    virtual ~DrainNotices() = default;
    virtual void sendExcessiveDrainNotice(double watts, double baseline, const QString& topProcess) = 0;
    virtual void sendDisplayOnNotice(int hours) = 0;
    virtual void sendSleepPreventionNotice(int count, const QString& topProcess) = 0;
};
