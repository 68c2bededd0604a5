/*
 * Asks pmset for the power assertions and turns the answer, with the reading captured at the
 * start, into a drain report. The monitor decides whether there is a report at all; if so, its
 * JSON is stored before the notices are judged. No earlier notice is remembered here, so a
 * condition that lasts is sent again with each report.
 */
#include "BrenmoralixDaemon/control/DrainTelemetry.h"

#include "platform/power/PowerLayers.h"

#include <algorithm>

namespace {

const QString kSystemHolder = QStringLiteral("system");

// Display-on minutes beyond six hours, and this many sleep preventers, are worth a notice.
constexpr qint64 kDisplayOnNoticeMinutes = 361;
constexpr qint64 kSleepPreventionNoticeCount = 2;

// The order of the listing decides, not how long or how heavily a process holds its assertion. An
// empty list, or one held by "system" alone, ends in "Unknown".
template <class Keep> QString firstHolder(const std::vector<PowerAssertion>& assertions, Keep keep) {
    const auto found = std::find_if(assertions.begin(), assertions.end(),
                                    [&](const PowerAssertion& a) { return keep(a) && a.processName != kSystemHolder; });
    return found != assertions.end() ? found->processName : QStringLiteral("Unknown");
}

} // namespace

DrainTelemetry::DrainTelemetry(platform::Scheduler& scheduler, platform::pmset::PmsetReadings& pmset,
                               PowerDrainTelemetry& monitor, ServiceNotices& notices)
    : scheduler_(scheduler), pmset_(pmset), monitor_(monitor), notices_(notices) {}

void DrainTelemetry::checkQueue() const {
    Q_ASSERT_X(scheduler_.isMainQueue(), "DrainTelemetry", "used off the main queue");
}

QString DrainTelemetry::topProcess(const std::vector<PowerAssertion>& assertions) {
    return firstHolder(assertions, [](const PowerAssertion&) { return true; });
}

QString DrainTelemetry::topSleepPreventer(const std::vector<PowerAssertion>& assertions) {
    return firstHolder(assertions, [](const PowerAssertion& a) {
        return a.type == platform::power::kAssertionPreventUserIdleSystemSleep;
    });
}

void DrainTelemetry::collect(const Reading& reading, std::function<void()> collected) {
    checkQueue();
    // The listing is asked for on every tick, whether or not the monitor will use it.
    pmset_.assertionListing(scheduler_, [this, alive = std::weak_ptr<bool>(alive_), reading,
                                         collected = std::move(collected)](const std::optional<QString>& listing) {
        // The token dies with this object, so it is checked before any member is used through
        // `this`. A collection overtaken by destruction never calls `collected`.
        if (alive.expired())
            return;
        report(reading, listing);
        if (collected)
            collected();
    });
}

void DrainTelemetry::report(const Reading& reading, const std::optional<QString>& listing) {
    checkQueue();
    // The supplier borrows the listing instead of copying it, so it must not be kept beyond this
    // call.
    const std::optional<PowerDrainReport> drain =
        monitor_.collectSnapshot(reading.batteryWatts, reading.percentage, reading.powerSource,
                                 [&listing]() -> std::optional<QString> { return listing; });
    if (!drain) {
        // An old report must not stay in the state record once the monitor gives none.
        powerDrainJSON_.clear();
        return;
    }
    powerDrainJSON_ = drain->jsonString();
    if (drain->severity == DrainSeverity::high || drain->severity == DrainSeverity::critical)
        notices_.send(notice::ExcessiveDrain{.watts = drain->drainRateWatts,
                                             .baseline = drain->expectedDrainRateWatts,
                                             .topProcess = topProcess(drain->assertions)});
    // Whole hours go into the notice: 361 minutes give 6, and so do 419, while 420 give 7.
    if (drain->displayOnMinutes >= kDisplayOnNoticeMinutes)
        notices_.send(notice::DisplayOn{static_cast<int>(drain->displayOnMinutes / 60)});
    if (drain->sleepPreventionCount >= kSleepPreventionNoticeCount)
        notices_.send(notice::SleepPrevention{.count = static_cast<int>(drain->sleepPreventionCount),
                                              .topProcess = topSleepPreventer(drain->assertions)});
}
