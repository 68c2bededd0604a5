/*
 * Wires the schedule page to the managers behind it, in both directions. The inputs binding feeds
 * the managers' rules, triggers, applied limit and calendar access to the page, and the page's
 * signals come back as calls on the schedule or calendar manager. The page asks for changes by
 * signal, and the managers' own properties are what it then shows.
 */
#include "Brenmoralix/pages/control/ScheduleBinding.h"

#include "Brenmoralix/pages/control/SchedulePageModel.h"

#include "core/model/BatteryModel.h"

ScheduleBinding::ScheduleBinding(BatteryModel& model, SchedulePageModel& page, QObject* parent) : QObject(parent) {
    ChargeScheduleManager* schedule = model.schedule();
    CalendarContextManager* calendar = model.calendar();
    ServiceState* service = model.service();
    using In = ScheduleInputs;
    new InputsBinding(page,
                      {
                          {&In::rules, BRX_PROPERTY_OF(schedule, rules)},
                          {&In::activeRule, BRX_PROPERTY_OF(schedule, activeRule)},
                          {&In::triggers, calendar, &CalendarContextManager::triggerRules,
                           &CalendarContextManager::triggerRulesChanged},
                          {&In::activeTrigger, BRX_PROPERTY_OF(calendar, activeCalendarRule)},
                          {&In::appliedLimit, BRX_PROPERTY_OF(service, appliedChargeLimit)},
                          {&In::calendarAccessGranted, BRX_PROPERTY_OF(calendar, calendarAccessGranted)},
                      },
                      this);

    // A new rule is in force at once when it holds now, as an edited one is.
    connect(&page, &SchedulePageModel::ruleAdded, schedule, [schedule](const ChargeScheduleRule& rule) {
        // evaluate() runs only when addRule() reports success.
        if (schedule->addRule(rule))
            schedule->evaluate();
    });
    // The manager is also the context object of the connection, so Qt drops the connection when
    // the manager is destroyed and the captured pointer is not used after that.
    connect(&page, &SchedulePageModel::ruleUpdated, schedule,
            [schedule](const ChargeScheduleRule& rule) { schedule->updateRule(rule); });
    connect(&page, &SchedulePageModel::ruleRemoved, schedule, [schedule](const QUuid& id) {
        // Removal goes by position, so the id is looked up in the list as it stands now. An id no
        // longer there removes nothing.
        if (const auto position = schedulePage::positionOf(schedule->rules(), id))
            schedule->removeRules({*position});
    });
    connect(&page, &SchedulePageModel::triggerAdded, calendar,
            [calendar](const CalendarTriggerRule& rule) { calendar->addTriggerRule(rule); });
    connect(&page, &SchedulePageModel::triggerUpdated, calendar,
            [calendar](const CalendarTriggerRule& rule) { calendar->updateTriggerRule(rule); });
    connect(&page, &SchedulePageModel::triggerRemoved, calendar, [calendar](const QUuid& id) {
        const auto& rules = calendar->triggerRules();
        // The same step from id to position as for rules; the distance from begin() is the index
        // the manager expects.
        const auto found = std::find_if(rules.begin(), rules.end(), [&](const auto& rule) { return rule.id == id; });
        if (found != rules.end())
            calendar->removeTriggerRules({static_cast<std::size_t>(found - rules.begin())});
    });
    connect(&page, &SchedulePageModel::calendarAccessRequested, calendar, [calendar] { calendar->requestAccess(); });
}
