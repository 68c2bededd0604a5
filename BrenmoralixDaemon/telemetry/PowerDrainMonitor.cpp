/*
 * Turns one battery reading and the list of power assertions into a drain report each time
 * collectSnapshot is called on battery. The reading goes into two bounded buffers, from which the
 * mean wattage and the hourly fall of the charge are worked out. The assertions come through a
 * timed cache and feed the display tracking, the sleep-prevention count and the report itself.
 * Only collectSnapshot checks the queue; the private helpers share its state without locks and
 * rely on being called from there.
 */
#include "BrenmoralixDaemon/telemetry/PowerDrainMonitor.h"

#include "platform/power/PowerLayers.h"

#include <algorithm>
#include <chrono>
#include <numeric>

namespace {

const QString kOnBattery = QStringLiteral("Battery");
const QString kDisplayAwake = QStringLiteral("NoDisplaySleepAssertion");

// Whole and fractional seconds as a double; negative when `to` lies before `from`.
double secondsBetween(platform::MonotonicTime from, platform::MonotonicTime to) {
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

PowerDrainMonitor::PowerDrainMonitor(platform::Scheduler& scheduler, LogSink log)
    : scheduler_(scheduler), log_(std::move(log)) {}

void PowerDrainMonitor::checkQueue() const {
    Q_ASSERT_X(scheduler_.isMainQueue(), "PowerDrainMonitor", "used off the main queue");
}

std::optional<PowerDrainReport> PowerDrainMonitor::collectSnapshot(double batteryWatts, double percentage,
                                                                   const QString& powerSource,
                                                                   const PmsetRunner& runPmset) {
    checkQueue();
    // The comparison is exact and case-sensitive, so any other text, an empty one included, takes
    // the mains path and yields no report.
    if (powerSource != kOnBattery) {
        sawMainsSinceLastSnapshot_ = true;
        return std::nullopt;
    }
    if (sawMainsSinceLastSnapshot_) {
        sawMainsSinceLastSnapshot_ = false;
        wattageBuffer_.clear();
        percentageHistory_.clear();
    }
    const platform::MonotonicTime now = scheduler_.monotonicNow();

    wattageBuffer_.push_back(batteryWatts);
    if (wattageBuffer_.size() > kWattageBufferMax)
        wattageBuffer_.pop_front();
    // The reading is stored with its time because the rate is drop over elapsed time. With a
    // snapshot each minute, 12 readings span about 11 minutes.
    percentageHistory_.push_back({now, percentage});
    if (percentageHistory_.size() > kPercentageHistoryMax)
        percentageHistory_.pop_front();

    std::vector<PowerAssertion> assertions = currentAssertions(runPmset);
    updateDisplayTracking(assertions);

    // The buffer holds at least the reading pushed above, so the divisor is never 0. Readings of
    // 6, 8 and 10 W give 8 W.
    const double averageWatts =
        std::accumulate(wattageBuffer_.begin(), wattageBuffer_.end(), 0.0) / double(wattageBuffer_.size());
    // Whole minutes, cut off: 119 s counts as 1. When the display assertion is first seen, its
    // start is read from the clock after `now`, so the difference is zero or slightly negative and
    // the cast gives 0.
    const qint64 displayOnMinutes =
        displayOnSince_ ? static_cast<qint64>(secondsBetween(*displayOnSince_, now) / 60) : 0;
    // Counts assertions, not processes: one process holding two of this type adds 2.
    const auto sleepPreventionCount =
        static_cast<qint64>(std::count_if(assertions.begin(), assertions.end(), [](const PowerAssertion& a) {
            return a.type == platform::power::kAssertionPreventUserIdleSystemSleep;
        }));

    PowerDrainReport report;
    report.drainRateWatts = averageWatts;
    report.drainRatePercentPerHour = computeDrainRatePercentPerHour();
    report.expectedDrainRateWatts = expectedDrainBaseline_;
    report.displayOnMinutes = displayOnMinutes;
    report.sleepPreventionCount = sleepPreventionCount;
    report.severity =
        PowerDrainEngine::computeSeverity(averageWatts, expectedDrainBaseline_, displayOnMinutes, sleepPreventionCount);
    // Moved out only now, because the display tracking and the count above still had to read the
    // list.
    report.assertions = std::move(assertions);
    report.timestamp = scheduler_.wallNow();
    return report;
}

// Answers from the cache while the last parse is under 55 s old: one of 40 s is reused, one of 55
// s is not. The age runs from before the tool is started, so its running time counts towards it.
std::vector<PowerAssertion> PowerDrainMonitor::currentAssertions(const PmsetRunner& runPmset) {
    const platform::MonotonicTime now = scheduler_.monotonicNow();
    if (lastAssertionParse_ && secondsBetween(lastAssertionParse_->at, now) < kAssertionCacheTTL)
        return lastAssertionParse_->assertions;
    // An unset runner is treated like a run that gave no text: both go on to the parser as an
    // empty string.
    const std::optional<QString> text = runPmset ? runPmset() : std::nullopt;
    telemetry::AssertionListing listing = telemetry::AssertionListing::parse(text.value_or(QString()));
    reportListingShape(listing.shape);
    // A failed or empty listing is remembered like any other, so it is not asked for again at once.
    lastAssertionParse_ = AssertionParse{now, std::move(listing.assertions)};
    return lastAssertionParse_->assertions;
}

// Compares only the oldest and the newest reading; those between do not affect the result. Fewer
// than two readings give 0.
double PowerDrainMonitor::computeDrainRatePercentPerHour() const {
    if (percentageHistory_.size() < 2)
        return 0;
    std::vector<TimedPercentage> sorted(percentageHistory_.begin(), percentageHistory_.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TimedPercentage& a, const TimedPercentage& b) { return a.at < b.at; });
    const double elapsed = secondsBetween(sorted.front().at, sorted.back().at);
    const double drop = sorted.front().percentage - sorted.back().percentage;
    // A fall from 80 to 78 in 600 s gives 2 / 600 * 3600 = 12 percent per hour. A span of 10 s or
    // less, or a charge that held or rose, gives 0.
    return elapsed > 10 && drop > 0 ? drop / elapsed * 3600 : 0;
}

// The start is the moment a snapshot first sees the assertion, not when it was taken. One listing
// without it ends the stretch, and the next sighting counts from zero.
void PowerDrainMonitor::updateDisplayTracking(const std::vector<PowerAssertion>& assertions) {
    const bool displayAwake = std::any_of(assertions.begin(), assertions.end(),
                                          [](const PowerAssertion& a) { return a.type == kDisplayAwake; });
    if (!displayAwake)
        displayOnSince_.reset();
    else if (!displayOnSince_)
        displayOnSince_ = scheduler_.monotonicNow();
}

void PowerDrainMonitor::reportListingShape(telemetry::AssertionListing::Shape shape) {
    using Shape = telemetry::AssertionListing::Shape;
    // Only a change of shape is logged. The remembered shape begins as complete, so a good first
    // listing stays silent and the "readable again" line appears only after a problem.
    if (shape == lastListingShape_)
        return;
    lastListingShape_ = shape;
    if (!log_)
        return;
    switch (shape) {
    case Shape::complete:
        log_(QStringLiteral("[POWER] Power-assertion listing readable again."));
        break;
    case Shape::empty:
        log_(QStringLiteral("[POWER] pmset -g assertions gave no listing; drain report without assertions."));
        break;
    case Shape::truncated:
        log_(QStringLiteral("[POWER] pmset -g assertions listing was cut short; using the assertions it holds."));
        break;
    case Shape::unrecognised:
        log_(QStringLiteral("[POWER] pmset -g assertions printed no assertion listing; drain report without "
                            "assertions."));
        break;
    }
}
