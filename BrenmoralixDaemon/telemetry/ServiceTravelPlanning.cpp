/*
 * Joins the calendar, the travel timing engine and the power schedule for the service. Each
 * reharvest reads the coming events, lets the engine settle its existing plans against them,
 * builds a plan if the settings allow it, and then copies the engine's plans into the schedule.
 * Settling comes before building, so a new plan is made from a list already brought up to date.
 * Calendar permission is asked for separately, on a serial queue of its own.
 */
#include "BrenmoralixDaemon/telemetry/ServiceTravelPlanning.h"

#include "platform/log/Logger.h"

#include <algorithm>

namespace {

// The calendar as the settings intake reaches it: smart context switched on asks for access, which
// the service needs for the travel plans. The service keeps no calendar trigger rules (they are the
// application's), so it detects nothing and answers no override.
class ServiceCalendarAccess final : public CalendarContext {
public:
    ServiceCalendarAccess(platform::Scheduler& scheduler, std::shared_ptr<platform::calendar::EventStore> store)
        : store_(std::move(store)), queue_(scheduler.makeSerialQueue(QStringLiteral("app.brenmoralix.calendar"))) {}

    // Asked off the main queue: the answer may wait for the user.
    void requestAccess() override {
        // The task holds its own reference to the store, not to this object, so the store outlives
        // a request that is still waiting for its answer.
        queue_->async([store = store_] {
            static const platform::Logger log(QStringLiteral("CalendarContext"));
            const platform::calendar::AccessAnswer answer = store->requestFullAccess();
            if (answer.error)
                log.error(QStringLiteral("CalendarContext: access request failed — %1").arg(*answer.error));
            else if (answer.granted)
                log.info(QStringLiteral("CalendarContext: access granted"));
            else
                log.error(QStringLiteral("CalendarContext: access denied by user"));
        });
    }

private:
    std::shared_ptr<platform::calendar::EventStore> store_;
    std::shared_ptr<platform::SerialQueue> queue_;
};

} // namespace

// The store is copied into calendarStore_ first and only then moved into the calendar context.
// Members are initialised in the order the class declares them, so calendarStore_ must stay
// declared before calendarContext_, or it would copy a pointer already moved from.
ServiceTravelPlanning::ServiceTravelPlanning(platform::Scheduler& scheduler,
                                             std::shared_ptr<platform::Preferences> preferences,
                                             std::shared_ptr<platform::calendar::EventStore> calendarStore,
                                             std::function<void(const QString&)> logEvent)
    : scheduler_(scheduler), logEvent_(std::move(logEvent)), calendarStore_(calendarStore),
      calendarContext_(std::make_shared<ServiceCalendarAccess>(scheduler, std::move(calendarStore))),
      engine_(scheduler, std::move(preferences)), powerSchedule_(scheduler) {}

ServiceTravelPlanning::~ServiceTravelPlanning() = default;

std::optional<TravelChargePlan> ServiceTravelPlanning::activeChargePlan() const {
    return engine_.activeChargePlan();
}

void ServiceTravelPlanning::markCharging(const TravelChargePlan& plan) {
    engine_.markCharging(plan);
}

void ServiceTravelPlanning::reharvest(const TravelHarvestInputs& inputs) {
    const std::optional<TravelHarvest> harvest =
        harvestTravelCandidates(*calendarStore_, scheduler_.wallNow(), kHarvestHours);
    // With no live plan there is nothing to keep, so the failed read is not logged.
    if (!harvest) {
        // No access or a read error says nothing about the trips: the plans stay as they are.
        if (logEvent_ && !engine_.claimedEventIDs().isEmpty())
            logEvent_(QStringLiteral("[TRAVEL] Calendar could not be read — travel plans kept"));
    } else {
        const std::vector<TravelCandidate>& candidates = harvest->candidates;
        // An incomplete harvest is passed on as such, so that the engine does not take an event
        // missing from it for a deleted one.
        engine_.reconcile(candidates, harvest->complete ? TravelTimingEngine::Coverage::everyFile
                                                        : TravelTimingEngine::Coverage::someFilesNotRead);
        // A copy taken after reconcile and before buildPlan, because buildPlan replaces the stored
        // plan of the same event and the old one could no longer be compared.
        const std::vector<TravelChargePlan> before = engine_.plans();
        // Keeps repeated harvests from logging an unchanged plan. The same event counts as new
        // again when its status or charge start differs, for example when the start moves from
        // 08:00 to 08:30.
        const auto isNew = [&](const TravelChargePlan& plan) {
            return std::none_of(before.begin(), before.end(), [&](const TravelChargePlan& old) {
                return old.eventIdentifier == plan.eventIdentifier && old.status == plan.status &&
                       old.targetChargeStartDate == plan.targetChargeStartDate;
            });
        };
        if (inputs.settings && inputs.settings->isPrecisionTravelEnabled)
            if (const auto plan = engine_.buildPlan(candidates, *inputs.settings, inputs.percentage, inputs.timeToFull,
                                                    inputs.slopeData);
                plan && logEvent_ && isNew(*plan))
                logEvent_(QStringLiteral("[TRAVEL] Plan for \"%1\": charge to 100% from %2, departure %3")
                              .arg(plan->eventTitle, contract::dates::toIso8601(plan->targetChargeStartDate),
                                   contract::dates::toIso8601(plan->departureDate)));
    }
    // Runs after a failed read too, so the schedule also picks up status changes made since the
    // last harvest, such as a plan marked charging.
    powerSchedule_.reconcile(engine_.plans());
}
