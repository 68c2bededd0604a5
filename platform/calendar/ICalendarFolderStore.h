#pragma once

#include "platform/calendar/CalendarAccess.h"
#include "platform/calendar/SkippedCalendarFiles.h"

#include <QHash>
#include <QString>
#include <QTimeZone>

#include <chrono>
#include <cstdint>
#include <memory>

namespace platform::calendar {

// The calendar stand-in: events read with libical from the user's iCalendar files (the events
// folder and the desktop's calendar files of a CalendarLocation), recurring events expanded by their
// rules and extra dates. Files are parsed once and read again only when they change; what is kept of
// a file between reads is only what can still touch a later window (no parse tree, no event that has
// ended).
//
// The work a file may cost is bounded: its size, the occurrences it may list in one read, and the
// processor time spent on it. A file past a bound, or one that cannot be used at all (not UTF-8,
// not iCalendar), is skipped with one log line and remembered by its fingerprint, so that later
// reads pass over it at once until it changes; the read reports it as not read. One damaged event
// (a property that does not parse, no start) is left out and the rest of its file still counts.
// Cancelled events, and events the file shows the user declined, are not listed.
//
// The access answer is the location's CalendarAccessFile.
class ICalendarFolderStore final : public EventStore {
public:
    static inline const QString kAuthorizationStatusKey = CalendarAccessFile::kAuthorizationStatusKey;
    // A large calendar export (tens of thousands of events) fits; the parse of a larger file would
    // hold hundreds of megabytes.
    static constexpr qint64 kMaximumFileSize = 8 * 1024 * 1024;
    // No one keeps this many events in the few days a read looks at.
    static constexpr int kMaximumOccurrencesPerFile = 5000;
    static constexpr std::chrono::milliseconds kMaximumTimePerFile{3000};
    // The calendar of the files that lie directly in the events folder.
    static inline const QString kDefaultCalendar = QStringLiteral("default");

    // Floating times and all-day events are read in `localZone`.
    explicit ICalendarFolderStore(CalendarLocation location, QTimeZone localZone = QTimeZone::systemTimeZone(),
                                  Scheduler& scheduler = Scheduler::shared());
    ~ICalendarFolderStore() override;

    AuthorizationStatus authorizationStatus() const override;
    AccessAnswer requestFullAccess() override;
    // Nothing as well when none of the calendars exists or can be read.
    std::optional<EventsRead> events(WallTime from, WallTime to) const override;

    const CalendarLocation& location() const { return location_; }
    // The events kept between reads, for the memory they hold.
    std::size_t keptEventCount() const;

    struct ParsedFile;

private:
    struct CachedFile {
        QString fingerprint;
        std::shared_ptr<ParsedFile> parsed; // null when the file was skipped
        // What is kept can touch windows from here on; an earlier window parses the file again.
        std::optional<std::int64_t> keptFrom;
        std::uint64_t seenInRead = 0;
    };

    CalendarLocation location_;
    CalendarAccessFile access_;
    QTimeZone localZone_;
    // By file path; guarded by the libical lock. Files not seen by a read are forgotten after it.
    mutable QHash<QString, CachedFile> cache_;
    mutable SkippedCalendarFiles skipped_;
    mutable std::uint64_t reads_ = 0;
};

} // namespace platform::calendar
