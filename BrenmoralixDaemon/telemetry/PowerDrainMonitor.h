#pragma once

#include "BrenmoralixDaemon/telemetry/PowerAssertionListing.h"
#include "BrenmoralixDaemon/telemetry/TelemetryServices.h"
#include "core/contract/PowerDrainModels.h"
#include "platform/clock/Scheduler.h"

#include <QString>

#include <deque>
#include <functional>
#include <optional>
#include <utility>

// Turns the service's battery readings and macOS's power-assertion listing into a drain report
// while the Mac runs on battery: the mean power of the last few readings, the fall of the charge
// per hour, how long the display has been kept awake, who holds power assertions, and a severity.
//
// Confined to the main queue. It keeps only a few readings in memory and starts empty with the
// service; it has no timer of its own (the enforcement tick asks it for a snapshot every minute).
class PowerDrainMonitor final : public PowerDrainTelemetry {
public:
    using LogSink = std::function<void(const QString&)>;

    static constexpr std::size_t kWattageBufferMax = 6;
    static constexpr std::size_t kPercentageHistoryMax = 12;
    static constexpr double kAssertionCacheTTL = 55;
    static constexpr double kDefaultExpectedDrainBaseline = 8.0;

    // `log` receives the service's "[POWER]" lines (a listing that could not be read).
    PowerDrainMonitor(platform::Scheduler& scheduler, LogSink log);

    double expectedDrainBaseline() const { return expectedDrainBaseline_; }
    void setExpectedDrainBaseline(double watts) { expectedDrainBaseline_ = watts; }

    // A report only while `powerSource` is exactly "Battery"; nothing, and nothing recorded,
    // otherwise. `runPmset` is called at most once, and only when the last parse of the
    // assertion listing is missing or 55 s old.
    std::optional<PowerDrainReport> collectSnapshot(double batteryWatts, double percentage, const QString& powerSource,
                                                    const PmsetRunner& runPmset) override;

private:
    struct TimedPercentage {
        platform::MonotonicTime at;
        double percentage;
    };
    struct AssertionParse {
        platform::MonotonicTime at;
        std::vector<PowerAssertion> assertions;
    };

    std::vector<PowerAssertion> currentAssertions(const PmsetRunner& runPmset);
    double computeDrainRatePercentPerHour() const;
    void updateDisplayTracking(const std::vector<PowerAssertion>& assertions);
    void reportListingShape(telemetry::AssertionListing::Shape shape);
    void checkQueue() const;

    platform::Scheduler& scheduler_;
    LogSink log_;

    std::deque<double> wattageBuffer_;
    std::deque<TimedPercentage> percentageHistory_;
    std::optional<platform::MonotonicTime> displayOnSince_;
    std::optional<AssertionParse> lastAssertionParse_;
    double expectedDrainBaseline_ = kDefaultExpectedDrainBaseline;
    // Set by a snapshot refused on mains power: the next battery snapshot starts its buffers
    // afresh, so that no rate is computed across the time on mains.
    bool sawMainsSinceLastSnapshot_ = false;
    // The last listing problem logged, so that a lasting fault is logged once, not every minute.
    telemetry::AssertionListing::Shape lastListingShape_ = telemetry::AssertionListing::Shape::complete;
};
