#pragma once

#include "platform/calendar/EventStore.h"

#include <QHash>
#include <QString>
#include <QTimeZone>

#include <cstdint>
#include <memory>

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

// The calendar stand-in: events read from the iCalendar files of a folder with libical, recurring
// events expanded by libical's recurrence rules. Files are parsed once and read again only when
// their size or time stamp changes. A file that cannot be used (not UTF-8, larger than
// kMaximumFileSize, not iCalendar, an event without a start) is skipped with one log line until it
// changes; the other files still count.
//
// The access answer is the preference kAuthorizationStatusKey ("notDetermined", "denied" or
// "fullAccess"; notDetermined when absent) in the access file, read afresh on every question so
// that a test or another program may change it. A request while it is not determined plays the
// user allowing access and records "fullAccess".
class ICalendarFolderStore final : public EventStore {
public:
    static inline const QString kAuthorizationStatusKey = QStringLiteral("eventsAuthorizationStatus");
    // One event a file: anything larger is not an event someone keeps in a calendar.
    static constexpr qint64 kMaximumFileSize = 1024 * 1024;
    // The calendar of the files that lie directly in the events folder.
    static inline const QString kDefaultCalendar = QStringLiteral("default");

    // Floating times and all-day events are read in `localZone`.
    explicit ICalendarFolderStore(CalendarLocation location, QTimeZone localZone = QTimeZone::systemTimeZone(),
                                  Scheduler& scheduler = Scheduler::shared());
    ~ICalendarFolderStore() override;

    AuthorizationStatus authorizationStatus() const override;
    AccessAnswer requestFullAccess() override;
    // Nothing as well when the events folder is missing or cannot be listed.
    std::optional<std::vector<Event>> events(WallTime from, WallTime to) const override;

    const CalendarLocation& location() const { return location_; }

private:
    struct ParsedFile;
    struct CachedFile {
        qint64 size = -1;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;
        std::shared_ptr<const ParsedFile> parsed; // null when the file was skipped
        std::uint64_t seenInRead = 0;
    };

    std::shared_ptr<const ParsedFile> parse(const QString& path, const QString& calendar, qint64 size) const;

    CalendarLocation location_;
    QTimeZone localZone_;
    Scheduler& scheduler_;
    // By file path; guarded by the libical lock. Files not seen by a read are forgotten after it.
    mutable QHash<QString, CachedFile> cache_;
    mutable std::uint64_t reads_ = 0;
};

} // namespace platform::calendar
