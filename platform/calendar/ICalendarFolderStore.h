#pragma once

#include "platform/calendar/CalendarAccess.h"
#include "platform/calendar/SkippedCalendarFiles.h"

#include <QHash>
#include <QString>
#include <QTimeZone>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform::calendar {

// The calendar stand-in: events read with libical from the user's iCalendar files (the events
// folder and the desktop's calendar files of a CalendarLocation), recurring events expanded by their
// rules and extra dates. What is kept of a file between reads is small: the events that touch the
// span the widest read looks at (plus a margin), as plain records, and the time before which nothing
// else of the file starts. A file is read again when it changes, when a read looks earlier than what
// was kept, or when a read's window reaches past that time (an event coming into view, a series'
// next occurrences), so a folder of a year's events keeps only the next days' few.
//
// The work a file may cost is bounded: its size, the occurrences it may list in one read, and the
// processor time spent on it. A file past a bound, or one that cannot be used at all (not UTF-8,
// not iCalendar), is skipped with one log line and remembered by its fingerprint, so that later
// reads pass over it at once until it changes; the read reports it as not read. A file whose read
// never ended (the agent reading it was stopped: its time or its memory ran out) is remembered the
// same way by the next read. Texts are kept to a sane length, and what one read lists to a size
// the agent's answer can carry. One damaged event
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
    // What is kept of an occurrence's texts, in characters: titles, places and notes run far shorter,
    // and a file that holds longer ones is read with them cut.
    static constexpr qsizetype kMaximumTitleLength = 1024;
    static constexpr qsizetype kMaximumLocationLength = 1024;
    static constexpr qsizetype kMaximumNotesLength = 4096;
    // The bytes the events of one read take in the agent's answer, within what the service takes
    // from it. A file whose own events in the window take more is skipped; one whose events would
    // take the read past it after the other files' is counted as not read this time.
    static constexpr qint64 kMaximumListedBytes = 1024 * 1024;
    // What a file may keep between reads, the events past the window with those in it.
    static constexpr qint64 kMaximumKeptBytesPerFile = 2 * kMaximumListedBytes;
    // Kept beyond the widest window read, so that a file whose events lie ahead is read again at
    // most once per this much time rather than at every read that moves the window.
    static constexpr std::int64_t kKeptMarginSeconds = 12 * 3600;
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

    // What tells one version of a file from another, wherever it lies: the same file (device and
    // inode), its size and time stamps (nanoseconds).
    struct Fingerprint {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modified = 0;
        std::int64_t changed = 0;

        bool operator==(const Fingerprint&) const = default;
        // The form the record of skipped files keeps.
        QString text() const;
    };

private:
    struct CachedFile {
        Fingerprint fingerprint;
        bool skipped = true;
        // Damaged events of the file: the file counts as not wholly read while it has them.
        int eventsLeftOut = 0;
        // The events that touch the span from `keptFrom` on and start before `coveredUntil`, which
        // is the earliest start of anything else in the file: a window within that span is read
        // from `events` alone; an earlier or a further one reads the file again.
        std::int64_t keptFrom = 0;
        std::int64_t coveredUntil = 0;
        std::vector<Event> events;
        std::uint64_t seenInRead = 0;
    };

    // The span a read lists events in, [start, end), and up to where a file read now keeps them.
    struct Window {
        std::int64_t start = 0;
        std::int64_t end = 0;
        std::int64_t horizon = 0;
    };

    // Reads a file again into `cached`: it changed, or what was kept of it does not cover the window.
    void readAgain(CachedFile& cached, const QByteArray& path, const QString& calendar, qint64 size,
                   const Window& window) const;
    // Logs why a file is passed over, and passes over it in later reads until it changes.
    void skipFile(CachedFile& cached, const QByteArray& path, const QString& why) const;
    // Adds the file's kept events in the window to `read`, or counts the file as not read.
    void listFile(CachedFile& cached, const QByteArray& path, const Window& window, qint64& listedBytes,
                  EventsRead& read) const;

    CalendarLocation location_;
    CalendarAccessFile access_;
    QTimeZone localZone_;
    // By file path as the file system names it; guarded by the libical lock. Files not seen by a
    // read are forgotten after it.
    mutable QHash<QByteArray, CachedFile> cache_;
    mutable SkippedCalendarFiles skipped_;
    mutable std::uint64_t reads_ = 0;
    // The longest span a read has asked for, in seconds: what a file read again keeps ahead.
    mutable std::int64_t widestWindowSeconds_ = 0;
};

} // namespace platform::calendar
