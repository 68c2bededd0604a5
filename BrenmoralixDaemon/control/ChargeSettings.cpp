/*
 * Fills a schedule rule from a JSON reader without checking ranges, which isValid does as a
 * separate step.
 */
#include "BrenmoralixDaemon/control/ChargeSettings.h"

ScheduleRule ScheduleRule::readJson(contract::json::ObjectReader& in) {
    ScheduleRule rule;
    rule.id = in.string(u"id");
    rule.name = in.string(u"name");
    rule.daysOfWeek = in.integers(u"daysOfWeek");
    rule.startHour = in.integer(u"startHour");
    rule.endHour = in.integer(u"endHour");
    rule.chargeLimit = in.number(u"chargeLimit");
    rule.dischargeTarget = in.optionalNumber(u"dischargeTarget");
    rule.isEnabled = in.boolean(u"isEnabled");
    return rule;
}

bool ScheduleRule::isValid() const {
    const auto isHour = [](qint64 hour) { return hour >= 0 && hour <= 23; };
    // Equal hours are refused, but an end before the start passes: 22 to 6 is valid, 8 to 8 is
    // not.
    return isHour(startHour) && isHour(endHour) && startHour != endHour && chargeLimit >= 20 && chargeLimit <= 100;
}
