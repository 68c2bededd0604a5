#pragma once

#include "core/contract/CalibrationPhase.h"
#include "core/contract/PowerDrainModels.h"
#include "core/contract/TravelAutomationSettings.h"
#include "core/contract/TravelChargePlan.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

// What the service asks of its telemetry and planning engines. Until those engines are built the
// service holds the idle forms below: no travel plan, and no drain report.

// What a re-harvest plans with: the travel settings the application sent, and the battery now.
struct TravelHarvestInputs {
    std::optional<TravelAutomationSettings> settings;
    double percentage = 0;
    qint64 timeToFull = -1;
    std::vector<SlopePoint> slopeData; // recent charge samples, in time order
};

// Travel charge plans prepared from calendar events.
class TravelPlanning {
public:
    virtual ~TravelPlanning() = default;
    // The plan whose charge window is open now (the one departing first); none when no plan is due.
    virtual std::optional<TravelChargePlan> activeChargePlan() const { return std::nullopt; }
    // Notes that charging started for `plan`; nothing when no stored plan matches it.
    virtual void markCharging(const TravelChargePlan& plan) { (void)plan; }
    // Brings the plans into line with the calendar and plans anew; on the main queue.
    virtual void reharvest(const TravelHarvestInputs& inputs) { (void)inputs; }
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
