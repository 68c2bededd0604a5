#pragma once

#include "platform/calendar/EventStore.h"

#include <QString>

#include <vector>

namespace platform::calendar {

// Where one user's calendars live: a folder of iCalendar files as calendar sync tools keep them
// (vdirsyncer: one sub-folder per calendar, one event a file), the single files in which the
// desktop's calendars keep a whole calendar (Evolution's local calendar, KOrganizer's standard
// calendar), the stand-in's own preference file that holds the user's answer about access, and the
// record of the calendar files that reads pass over.
//
// Each calendar path is a setting of the application's preferences (kCalendarPathKeys), the
// standard place its default; an empty value leaves that calendar out.
struct CalendarLocation {
    // A calendar kept whole in one file, and the name its events are listed under.
    struct CalendarFile {
        QString calendar;
        QString path;
        bool operator==(const CalendarFile&) const = default;
    };

    static inline const QString kEventsFolderKey = QStringLiteral("calendarEventsFolder");
    static inline const QString kEvolutionCalendarKey = QStringLiteral("calendarEvolutionFile");
    static inline const QString kKOrganizerCalendarKey = QStringLiteral("calendarKOrganizerFile");

    QString eventsDir;
    std::vector<CalendarFile> calendarFiles;
    QString accessPreferencesFile;
    QString skippedFilesRecord;

    // The calendars of the user running this process, with that user's settings.
    static CalendarLocation forCurrentUser();
    // The calendars of the user whose home folder is `home`, in their standard places (the service
    // reads the console user's access answer). Under BRX_ROOT both answer the one simulated user's
    // calendars.
    static CalendarLocation forUserHome(const QString& home);
};

// The stand-in's record of the user's answer about reading events: the preference
// kAuthorizationStatusKey ("notDetermined", "denied" or "fullAccess"; notDetermined when absent) in
// the location's access file, read afresh on every question so that a test or another program may
// change it. A request while it is not determined plays the user allowing access and records
// "fullAccess".
class CalendarAccessFile {
public:
    static inline const QString kAuthorizationStatusKey = QStringLiteral("eventsAuthorizationStatus");

    CalendarAccessFile(QString path, Scheduler& scheduler = Scheduler::shared());

    AuthorizationStatus status() const;
    AccessAnswer requestFullAccess();

private:
    QString path_;
    Scheduler& scheduler_;
};

} // namespace platform::calendar
