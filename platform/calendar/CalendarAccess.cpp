/*
 * Works out where a user's calendars and the related records lie, and keeps the answer about
 * calendar access in a preference file. The standard places are computed from the home folder
 * first; for the current user, settings then replace or remove single entries. The access part
 * holds no answer in memory: each question reads the file again, and a request writes to it only
 * while the answer is undetermined.
 */
#include "platform/calendar/CalendarAccess.h"

#include "platform/paths/Paths.h"
#include "platform/prefs/FilePreferences.h"
#include "platform/prefs/Preferences.h"

#include <QDir>
#include <QFileInfo>

namespace platform::calendar {

namespace {

const QString kAccessFile = QStringLiteral("app.brenmoralix.calendar.json");
const QString kCalendarsOfVdirsyncer = QStringLiteral(".calendars");
const QString kEvolutionLocalCalendar = QStringLiteral(".local/share/evolution/calendar/system/calendar.ics");
const QString kKOrganizerStandardCalendar = QStringLiteral(".local/share/korganizer/std.ics");

} // namespace

CalendarLocation CalendarLocation::forCurrentUser() {
    // Starts from the complete set of standard places, so each setting below only has to override
    // its own entry.
    CalendarLocation location = forUserHome(QDir::homePath());
    // The application's preferences, only read: a damaged file is left for the application to deal
    // with, and the standard places hold meanwhile.
    const QString settingsFile = FilePreferences::pathOf(paths::Domain::User, QString(preferenceDomains::application));
    if (FilePreferences::problemReading(settingsFile))
        return location;
    const FilePreferences settings(settingsFile);
    // The default applies only when the key is absent. A setting stored as empty text is kept as
    // an empty folder path.
    location.eventsDir = settings.stringValue(kEventsFolderKey).value_or(location.eventsDir);
    // Positions 0 and 1 rely on the order in which `forUserHome` lists the files: evolution, then
    // korganizer. Change both together.
    location.calendarFiles[0].path =
        settings.stringValue(kEvolutionCalendarKey).value_or(location.calendarFiles[0].path);
    location.calendarFiles[1].path =
        settings.stringValue(kKOrganizerCalendarKey).value_or(location.calendarFiles[1].path);
    // Must come after both overrides: removing an entry earlier would shift the positions they
    // use.
    std::erase_if(location.calendarFiles, [](const CalendarFile& file) { return file.path.isEmpty(); });
    return location;
}

CalendarLocation CalendarLocation::forUserHome(const QString& home) {
    // Under BRX_ROOT the one simulated user's home; its events folder keeps the name it always had.
    const bool simulated = !paths::root().isEmpty();
    // In simulation the `home` argument has no effect on any of the paths; all of them come from
    // the paths module.
    const QDir user(simulated ? paths::homeDir(paths::Domain::User) : home);
    CalendarLocation location;
    location.eventsDir = user.filePath(simulated ? QStringLiteral("Calendars") : kCalendarsOfVdirsyncer);
    location.calendarFiles = {{QStringLiteral("evolution"), user.filePath(kEvolutionLocalCalendar)},
                              {QStringLiteral("korganizer"), user.filePath(kKOrganizerStandardCalendar)}};
    location.accessPreferencesFile = simulated
                                         ? QDir(paths::preferencesDir(paths::Domain::User)).filePath(kAccessFile)
                                         : QDir(home).filePath(QStringLiteral(".config/brenmoralix/") + kAccessFile);
    location.skippedFilesRecord =
        simulated ? QDir(paths::applicationSupportDir(paths::Domain::User))
                        .filePath(QStringLiteral("Brenmoralix/skipped-calendar-files"))
                  : user.filePath(QStringLiteral(".local/share/Brenmoralix/skipped-calendar-files"));
    return location;
}

CalendarAccessFile::CalendarAccessFile(QString path, Scheduler& scheduler)
    : path_(std::move(path)), scheduler_(scheduler) {}

AuthorizationStatus CalendarAccessFile::status() const {
    // A missing file means the question was never asked; this also avoids opening preferences for
    // a file that is not there.
    if (!QFileInfo::exists(path_))
        return AuthorizationStatus::notDetermined;
    const FilePreferences preferences(path_, scheduler_);
    // Text that is no known status counts as undetermined, so a later request replaces it with
    // fullAccess.
    const std::optional<QString> stored = preferences.stringValue(kAuthorizationStatusKey);
    return stored ? authorizationStatusFromRawValue(*stored).value_or(AuthorizationStatus::notDetermined)
                  : AuthorizationStatus::notDetermined;
}

AccessAnswer CalendarAccessFile::requestFullAccess() {
    // An answer already given is final here: a denial is returned without an error text and is not
    // asked again.
    switch (status()) {
    case AuthorizationStatus::fullAccess:
        return {true, std::nullopt};
    case AuthorizationStatus::denied:
        return {false, std::nullopt};
    case AuthorizationStatus::notDetermined:
        break;
    }
    // On a first request the settings folder may not exist yet, and the file cannot be written
    // without it.
    const QString folder = QFileInfo(path_).absolutePath();
    if (!paths::ensureDir(folder))
        return {false, QStringLiteral("The calendar's settings folder %1 cannot be created.").arg(folder)};
    FilePreferences preferences(path_, scheduler_);
    // Access is granted only once it is stored. As `status` rereads the file, a grant that was not
    // kept would be contradicted by the next question.
    if (!preferences.setString(kAuthorizationStatusKey, rawValue(AuthorizationStatus::fullAccess)))
        return {false, QStringLiteral("The calendar's answer cannot be kept in %1.").arg(path_)};
    return {true, std::nullopt};
}

} // namespace platform::calendar
