#pragma once

#include "platform/calendar/CalendarAccess.h"

#include <QHash>
#include <QString>
#include <QTimeZone>

#include <cstdint>
#include <memory>

namespace platform::calendar {

// The calendar stand-in: events read from the iCalendar files of a folder with libical, recurring
// events expanded by libical's recurrence rules. Files are parsed once and read again only when
// their size or time stamp changes. A file that cannot be used (not UTF-8, larger than
// kMaximumFileSize, not iCalendar, an event without a start) is skipped with one log line until it
// changes; the other files still count.
//
// The access answer is the location's CalendarAccessFile.
class ICalendarFolderStore final : public EventStore {
public:
    static inline const QString kAuthorizationStatusKey = CalendarAccessFile::kAuthorizationStatusKey;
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
    CalendarAccessFile access_;
    QTimeZone localZone_;
    // By file path; guarded by the libical lock. Files not seen by a read are forgotten after it.
    mutable QHash<QString, CachedFile> cache_;
    mutable std::uint64_t reads_ = 0;
};

} // namespace platform::calendar
