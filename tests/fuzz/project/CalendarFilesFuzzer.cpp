// A calendar file as the calendar reader reads it from the user's calendar folder: any bytes, parsed
// and expanded over a week's window within the reader's bounds. What comes back must be what the
// reader promises: events that overlap the window, in start order, and a count of files not read
// that is no more than the one file there is.

#include "platform/calendar/ICalendarFolderStore.h"
#include "platform/clock/ManualScheduler.h"
#include "tests/fuzz/project/FuzzSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

using platform::calendar::CalendarLocation;
using platform::calendar::Event;
using platform::calendar::ICalendarFolderStore;

struct Calendar {
    QTemporaryDir dir;
    platform::ManualScheduler scheduler;
    CalendarLocation location;
    QString file;

    Calendar() {
        location.eventsDir = dir.filePath(QStringLiteral("Calendars"));
        location.accessPreferencesFile = dir.filePath(QStringLiteral("access.json"));
        // No record of skipped files: every input is read afresh.
        QDir().mkpath(location.eventsDir);
        file = QDir(location.eventsDir).filePath(QStringLiteral("input.ics"));
        ICalendarFolderStore(location, QTimeZone::utc(), scheduler).requestFullAccess();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Calendar calendar;
    {
        QFile file(calendar.file);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    using namespace std::chrono;
    const platform::WallTime from{sys_days(year(2026) / January / 5)};
    const platform::WallTime to = from + hours(24 * 7);
    const ICalendarFolderStore store(calendar.location, QTimeZone(QByteArrayLiteral("Europe/Berlin")),
                                     calendar.scheduler);
    const std::optional<platform::calendar::EventsRead> read = store.events(from, to);
    fuzz::require(read.has_value(), "a folder with one file is read");
    fuzz::require(read->filesNotRead == 0 || read->filesNotRead == 1, "at most the one file is not read");
    fuzz::require(read->events.size() <= std::size_t(ICalendarFolderStore::kMaximumOccurrencesPerFile),
                  "a file lists no more occurrences than a read allows");
    for (std::size_t n = 0; n < read->events.size(); ++n) {
        const Event& event = read->events[n];
        fuzz::require(event.start < to && (event.start >= from || (event.end && *event.end > from)),
                      "an event overlaps the window");
        fuzz::require(n == 0 || !(event.start < read->events[n - 1].start), "events come in start order");
    }
    return 0;
}
