#pragma once

#include "platform/calendar/EventStore.h"

#include <QString>

namespace platform::calendar {

// Where one user's calendar lives: a folder of iCalendar files, as calendar sync tools keep them
// (one sub-folder per calendar, one event a file), and the stand-in's own preference file that
// holds the user's answer about access.
struct CalendarLocation {
    QString eventsDir;
    QString accessPreferencesFile;

    // The calendar of the user running this process.
    static CalendarLocation forCurrentUser();
    // The calendar of the user whose home folder is `home` (the service reads the console user's).
    // Under BRX_ROOT both answer the one simulated user's calendar.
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
