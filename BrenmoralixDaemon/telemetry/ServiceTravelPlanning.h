#pragma once

#include "BrenmoralixDaemon/adapters/CalendarContext.h"
#include "BrenmoralixDaemon/telemetry/PowerScheduleManager.h"
#include "BrenmoralixDaemon/telemetry/TelemetryServices.h"
#include "BrenmoralixDaemon/telemetry/TravelTimingEngine.h"
#include "core/contract/TravelChargePlan.h"
#include "platform/calendar/EventStore.h"

#include <functional>
#include <memory>

// The service's calendar and travel planning, built together because they share one calendar: the
// access to the calendar, the travel timing engine and the power schedule. The service keeps no
// calendar trigger rules (they are the application's): it reads the calendar for the travel plans
// alone. Main queue only.
class ServiceTravelPlanning final : public TravelPlanning {
public:
    // How far ahead the re-harvest looks.
    static constexpr int kHarvestHours = 48;

    // `logEvent` writes a line to the service log.
    ServiceTravelPlanning(platform::Scheduler& scheduler, std::shared_ptr<platform::Preferences> preferences,
                          std::shared_ptr<platform::calendar::EventStore> calendarStore,
                          std::function<void(const QString&)> logEvent);
    ~ServiceTravelPlanning() override;

    std::optional<TravelChargePlan> activeChargePlan() const override;
    void markCharging(const TravelChargePlan& plan) override;
    // Reconciles the plans with the calendar's next 48 hours and, with precision travel on, builds
    // one. A calendar that could not be read changes no plan.
    void reharvest(const TravelHarvestInputs& inputs) override;

    // The calendar automation the tier engine and the settings intake see.
    std::shared_ptr<CalendarContext> calendarContext() const { return calendarContext_; }
    const TravelTimingEngine& engine() const { return engine_; }
    const PowerScheduleManager& powerSchedule() const { return powerSchedule_; }

private:
    platform::Scheduler& scheduler_;
    std::function<void(const QString&)> logEvent_;
    std::shared_ptr<platform::calendar::EventStore> calendarStore_;
    std::shared_ptr<CalendarContext> calendarContext_;
    TravelTimingEngine engine_;
    PowerScheduleManager powerSchedule_;
};
