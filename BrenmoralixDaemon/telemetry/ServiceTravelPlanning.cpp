#include "BrenmoralixDaemon/telemetry/ServiceTravelPlanning.h"

#include <algorithm>

namespace {

// The calendar as the tier engine and the settings intake reach it.
class ServiceCalendarContext final : public CalendarContext {
public:
    ServiceCalendarContext(std::shared_ptr<CalendarContextManager> calendar,
                           std::shared_ptr<ChargeScheduleManager> schedule)
        : calendar_(std::move(calendar)), schedule_(std::move(schedule)) {}
    void requestAccess() override { calendar_->requestAccess(); }
    void stopPeriodicDetection() override { calendar_->stopPeriodicDetection(); }
    std::optional<double> calendarOverrideLimit() const override { return schedule_->calendarOverrideLimit(); }

private:
    std::shared_ptr<CalendarContextManager> calendar_;
    std::shared_ptr<ChargeScheduleManager> schedule_;
};

} // namespace

ServiceTravelPlanning::ServiceTravelPlanning(platform::Scheduler& scheduler,
                                             std::shared_ptr<platform::Preferences> preferences,
                                             std::shared_ptr<platform::calendar::EventStore> calendarStore,
                                             std::function<void(const QString&)> logEvent)
    : scheduler_(scheduler), logEvent_(std::move(logEvent)),
      schedule_(std::make_shared<ChargeScheduleManager>(scheduler, preferences)),
      calendar_(std::make_shared<CalendarContextManager>(
          scheduler, preferences, std::move(calendarStore),
          [schedule = std::weak_ptr<ChargeScheduleManager>(schedule_)](std::optional<double> limit) {
              if (const auto holder = schedule.lock())
                  holder->setCalendarOverrideLimit(limit);
          })),
      calendarContext_(std::make_shared<ServiceCalendarContext>(calendar_, schedule_)), engine_(scheduler, preferences),
      powerSchedule_(scheduler) {}

ServiceTravelPlanning::~ServiceTravelPlanning() = default;

std::optional<TravelChargePlan> ServiceTravelPlanning::activeChargePlan() const {
    return engine_.activeChargePlan();
}

void ServiceTravelPlanning::markCharging(const TravelChargePlan& plan) {
    engine_.markCharging(plan);
}

void ServiceTravelPlanning::reharvest(const TravelHarvestInputs& inputs) {
    const std::optional<CalendarContextManager::Harvest> harvest = calendar_->harvestCandidates(kHarvestHours);
    if (!harvest) {
        // No access or a read error says nothing about the trips: the plans stay as they are.
        if (logEvent_ && !engine_.claimedEventIDs().isEmpty())
            logEvent_(QStringLiteral("[TRAVEL] Calendar could not be read — travel plans kept"));
    } else {
        const std::vector<TravelCandidate>& candidates = harvest->candidates;
        engine_.reconcile(candidates, harvest->complete ? TravelTimingEngine::Coverage::everyFile
                                                        : TravelTimingEngine::Coverage::someFilesNotRead);
        const std::vector<TravelChargePlan> before = engine_.plans();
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
    powerSchedule_.reconcile(engine_.plans());
    calendar_->checkNow(engine_.claimedEventIDs());
}
