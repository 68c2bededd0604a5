#pragma once

#include "Brenmoralix/pages/control/SchedulePageModel.h"

#include <QUuid>

namespace testsupport {

// The schedule page with rules that overlap, one of them off, and a trigger of the user's in force,
// for the tests that draw the page.
inline ScheduleInputs rulesAndTriggers() {
    ScheduleInputs in;
    in.rules = {
        {QUuid::createUuid(), QStringLiteral("Work Hours"), {2, 3, 4, 5, 6}, 9, 17, 70, std::nullopt, true},
        {QUuid::createUuid(), QStringLiteral("Late Meetings"), {2, 3, 4, 5, 6}, 16, 18, 80, std::nullopt, true},
        {QUuid::createUuid(), QStringLiteral("Night Mode"), {1, 2, 3, 4, 5, 6, 7}, 23, 7, 50, std::nullopt, false},
    };
    in.activeRule = in.rules.front();
    in.calendarAccessGranted = true;
    CalendarTriggerRule conference;
    conference.id = QUuid::createUuid();
    conference.name = QStringLiteral("Conferences");
    conference.keywords = {QStringLiteral("conference"), QStringLiteral("summit"), QStringLiteral("expo"),
                           QStringLiteral("keynote")};
    conference.chargeLimit = 95;
    in.triggers = {conference};
    in.activeTrigger = conference;
    in.appliedLimit = 95; // the service holds the trigger's limit
    return in;
}

} // namespace testsupport
