#pragma once

#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/CalibrationPhase.h"
#include "core/contract/PowerDrainModels.h"
#include "core/contract/TravelAutomationSettings.h"
#include "core/contract/TravelChargePlan.h"
#include "platform/clock/Scheduler.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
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

// What the state assembly asks of the forecasting engines. The base class is the idle form: no
// forecast, no stress, no window, so the record is built from the readings and the service's modes
// alone.
struct BatteryIntelligenceReport {
    std::optional<platform::WallTime> healthForecast80pctDate;
    double healthForecastConfidence = 0;
    double cyclesPerWeek = 0;
    double thermalStressScore = 0;
    std::optional<platform::WallTime> suggestedCalibrationWindow;
    bool opportunityNotificationReady = false;
};

class BatteryInsight {
public:
    struct Forecast {
        std::optional<platform::WallTime> projected80pctDate;
        double confidence = 0;
    };

    virtual ~BatteryInsight() = default;

    // Intelligence.
    virtual void recordCycleCount(qint64 count) { (void)count; }
    virtual Forecast forecastHealth(const std::vector<KXHistorySnapshot>& history) {
        (void)history;
        return {};
    }
    virtual double cyclesPerWeek() { return 0; }
    virtual double decayedThermalStress() { return 0; }
    // Adds a heat event's points to the decayed stress score.
    virtual void addThermalStress(double points) { (void)points; }
    virtual std::optional<platform::WallTime> opportunityWindow(const KXBatteryState& state, bool recommended) {
        (void)state;
        (void)recommended;
        return std::nullopt;
    }
    virtual bool opportunityThrottleClear() { return false; }
    // The calibration-opportunity notice went out now: the throttle counts from here.
    virtual void noteOpportunityNoticeSent() {}
    // Extra need points with their reasons, for heavy use and thermal stress.
    virtual std::pair<double, QStringList> extraScore(double cyclesPerWeek, double thermalStress) {
        (void)cyclesPerWeek;
        (void)thermalStress;
        return {0, {}};
    }
};
