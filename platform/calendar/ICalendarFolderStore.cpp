#include "platform/calendar/ICalendarFolderStore.h"

#include "platform/log/Logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <libical/ical.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::calendar {
namespace {

const Logger& logger() {
    static const Logger log(QStringLiteral("Calendar"));
    return log;
}

// libical keeps process-wide state (its time-zone table, its error state), so every use of it in
// the process takes this lock.
std::mutex& libicalLock() {
    static std::mutex lock;
    return lock;
}

// A recurring event that never ends and repeats every second must not hold the calendar up.
constexpr int kMaximumOccurrencesPerRead = 20000;

struct ComponentFree {
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

struct RecurIteratorFree {
    void operator()(icalrecur_iterator* iterator) const { icalrecur_iterator_free(iterator); }
};

std::optional<QString> text(const char* value) {
    if (!value)
        return std::nullopt;
    return QString::fromUtf8(value);
}

WallTime fromSeconds(std::int64_t seconds) {
    return WallTime(std::chrono::seconds(seconds));
}

std::int64_t toSeconds(WallTime time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

bool isFloating(const icaltimetype& time) {
    return time.is_date || (!time.zone && !icaltime_is_utc(time));
}

// "20260301T060000Z": an occurrence's own name inside its series.
QString occurrenceKey(std::int64_t seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc()).toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

} // namespace

// One file's events: the ones that happen once, and the recurring series to expand per read.
struct ICalendarFolderStore::ParsedFile {
    struct Series {
        icalcomponent* master = nullptr; // owned by `root`
        Event pattern;                   // everything but the identifier and the times
        std::optional<QString> uid;
        icaltimetype dtstart{};
        icalrecurrencetype rule{};
        std::optional<std::int64_t> durationSeconds;
        std::set<std::int64_t> overridden; // occurrence starts that another component replaces
        // The span the occurrences start in, so that a read can pass over a series that cannot
        // touch its window without expanding it.
        std::int64_t firstStart = 0;
        std::optional<std::int64_t> lastStart;
    };

    ComponentPtr root;
    std::vector<Event> single;
    std::vector<Series> series;
};

namespace {

// Wall time of an iCalendar time: zoned and UTC times through libical, floating times and dates
// in the user's zone.
WallTime wallTime(const icaltimetype& time, const QTimeZone& localZone) {
    if (isFloating(time)) {
        const QDateTime local(QDate(time.year, time.month, time.day),
                              time.is_date ? QTime(0, 0) : QTime(time.hour, time.minute, time.second), localZone);
        return fromSeconds(local.toSecsSinceEpoch());
    }
    return fromSeconds(static_cast<std::int64_t>(
        icaltime_as_timet_with_zone(time, time.zone ? time.zone : icaltimezone_get_utc_timezone())));
}

// The iCalendar time of `seconds` in the same form as `like` (its zone, or floating in the
// user's zone; a date when `like` is one).
icaltimetype sameForm(std::int64_t seconds, const icaltimetype& like, const QTimeZone& localZone) {
    icaltimetype result;
    if (isFloating(like)) {
        const QDateTime local = QDateTime::fromSecsSinceEpoch(seconds, localZone);
        result = icaltime_null_time();
        result.year = local.date().year();
        result.month = local.date().month();
        result.day = local.date().day();
        result.hour = local.time().hour();
        result.minute = local.time().minute();
        result.second = local.time().second();
    } else {
        result = icaltime_from_timet_with_zone(static_cast<time_t>(seconds), 0,
                                               like.zone ? like.zone : icaltimezone_get_utc_timezone());
    }
    if (like.is_date) {
        result.is_date = 1;
        result.hour = result.minute = result.second = 0;
    }
    return result;
}

std::optional<std::int64_t> durationOf(icalcomponent* event, const icaltimetype& start, const QTimeZone& localZone) {
    const icaltimetype end = icalcomponent_get_dtend(event);
    if (!icaltime_is_null_time(end))
        return std::max<std::int64_t>(0, toSeconds(wallTime(end, localZone)) - toSeconds(wallTime(start, localZone)));
    if (start.is_date)
        return 24 * 3600; // an all-day event without an end lasts its day
    return std::nullopt;
}

struct FileStamp {
    QString path;
    QString calendar; // the folder below the events folder; empty for the events folder itself
    qint64 size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
};

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The ".ics" files below `folder`, with what tells a changed file: its size and time stamps. Sync
// tools nest calendars a level or two deep; hidden entries (their state files) are passed over.
void listEventFiles(const QByteArray& folder, const QString& calendar, int depth, std::vector<FileStamp>& out) {
    constexpr int kDeepestCalendar = 4;
    DIR* directory = ::opendir(folder.constData());
    if (!directory)
        return;
    while (const dirent* entry = ::readdir(directory)) {
        const QByteArray name(entry->d_name);
        if (name.startsWith('.'))
            continue;
        struct stat status {};
        if (::fstatat(::dirfd(directory), entry->d_name, &status, 0) != 0)
            continue;
        const QByteArray path = folder + '/' + name;
        if (S_ISDIR(status.st_mode) && depth < kDeepestCalendar) {
            const QString folderName = QFile::decodeName(name);
            listEventFiles(path, calendar.isEmpty() ? folderName : calendar + u'/' + folderName, depth + 1, out);
        } else if (S_ISREG(status.st_mode) && name.endsWith(".ics")) {
            out.push_back({QFile::decodeName(path), calendar, static_cast<qint64>(status.st_size),
                           nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)});
        }
    }
    ::closedir(directory);
}

// The start of the last occurrence of a series with a count; none when there are too many to count.
std::optional<std::int64_t> lastOccurrenceStart(const icalrecurrencetype& rule, const icaltimetype& start,
                                                const QTimeZone& localZone) {
    std::unique_ptr<icalrecur_iterator, RecurIteratorFree> iterator(icalrecur_iterator_new(rule, start));
    if (!iterator)
        return std::nullopt;
    icaltimetype last = start;
    int seen = 0;
    for (icaltimetype next = icalrecur_iterator_next(iterator.get()); !icaltime_is_null_time(next);
         next = icalrecur_iterator_next(iterator.get())) {
        if (++seen > kMaximumOccurrencesPerRead)
            return std::nullopt;
        last = next;
    }
    return toSeconds(wallTime(last, localZone));
}

} // namespace

ICalendarFolderStore::ICalendarFolderStore(CalendarLocation location, QTimeZone localZone, Scheduler& scheduler)
    : location_(std::move(location)), access_(location_.accessPreferencesFile, scheduler),
      localZone_(std::move(localZone)) {}

ICalendarFolderStore::~ICalendarFolderStore() {
    // The parsed trees are libical's: free them under its lock.
    const std::lock_guard lock(libicalLock());
    cache_.clear();
}

AuthorizationStatus ICalendarFolderStore::authorizationStatus() const {
    return access_.status();
}

AccessAnswer ICalendarFolderStore::requestFullAccess() {
    return access_.requestFullAccess();
}

std::shared_ptr<const ICalendarFolderStore::ParsedFile>
ICalendarFolderStore::parse(const QString& path, const QString& calendar, qint64 size) const {
    const auto skip = [&](const QString& why) {
        logger().error(QStringLiteral("Calendar file %1 skipped: %2").arg(path, why));
        return nullptr;
    };
    if (size > kMaximumFileSize)
        return skip(QStringLiteral("it holds %1 bytes, more than one event takes").arg(size));
    // Read with one open and a read or two: the first harvest reads every file of the calendar.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return skip(QString::fromLocal8Bit(std::strerror(errno)));
    QByteArray bytes(static_cast<qsizetype>(std::min<qint64>(size, kMaximumFileSize) + 1), Qt::Uninitialized);
    qsizetype filled = 0;
    bool failed = false;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(descriptor, bytes.data() + filled, static_cast<size_t>(bytes.size() - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            failed = got < 0;
            break;
        }
        filled += got;
    }
    ::close(descriptor);
    if (failed)
        return skip(QStringLiteral("it cannot be read"));
    bytes.truncate(filled);
    if (bytes.size() > kMaximumFileSize)
        return skip(QStringLiteral("it holds more bytes than one event takes"));
    if (!QByteArrayView(bytes).isValidUtf8())
        return skip(QStringLiteral("it is not UTF-8 text"));

    auto parsed = std::make_shared<ParsedFile>();
    parsed->root.reset(icalparser_parse_string(bytes.constData()));
    if (!parsed->root || icalcomponent_isa(parsed->root.get()) != ICAL_VCALENDAR_COMPONENT)
        return skip(QStringLiteral("it is not a complete iCalendar object"));
    if (icalcomponent_count_errors(parsed->root.get()) > 0)
        return skip(QStringLiteral("it does not follow the iCalendar form"));

    std::vector<std::pair<std::optional<QString>, std::int64_t>> overrides;
    for (icalcomponent* event = icalcomponent_get_first_component(parsed->root.get(), ICAL_VEVENT_COMPONENT); event;
         event = icalcomponent_get_next_component(parsed->root.get(), ICAL_VEVENT_COMPONENT)) {
        const icaltimetype start = icalcomponent_get_dtstart(event);
        if (icaltime_is_null_time(start) || !icaltime_is_valid_time(start))
            return skip(QStringLiteral("an event has no start"));
        Event pattern;
        pattern.calendarIdentifier = calendar;
        pattern.title = text(icalcomponent_get_summary(event));
        pattern.location = text(icalcomponent_get_location(event));
        pattern.notes = text(icalcomponent_get_description(event));
        const std::optional<QString> uid = text(icalcomponent_get_uid(event));
        const std::optional<std::int64_t> duration = durationOf(event, start, localZone_);

        const icaltimetype recurrenceId = icalcomponent_get_recurrenceid(event);
        icalproperty* rule = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY);
        if (rule && icaltime_is_null_time(recurrenceId)) {
            ParsedFile::Series series;
            series.master = event;
            series.pattern = pattern;
            series.uid = uid;
            series.dtstart = start;
            series.rule = icalproperty_get_rrule(rule);
            series.durationSeconds = duration;
            series.firstStart = toSeconds(wallTime(start, localZone_));
            if (!icaltime_is_null_time(series.rule.until))
                series.lastStart = toSeconds(wallTime(series.rule.until, localZone_));
            else if (series.rule.count > 0)
                series.lastStart = lastOccurrenceStart(series.rule, start, localZone_);
            parsed->series.push_back(std::move(series));
            continue;
        }
        Event once = pattern;
        once.start = wallTime(start, localZone_);
        if (duration)
            once.end = once.start + std::chrono::seconds(*duration);
        once.identifier = uid;
        if (!icaltime_is_null_time(recurrenceId)) {
            const std::int64_t original = toSeconds(wallTime(recurrenceId, localZone_));
            if (uid)
                once.identifier = *uid + u'/' + occurrenceKey(original);
            overrides.emplace_back(uid, original);
        }
        parsed->single.push_back(std::move(once));
    }
    for (ParsedFile::Series& series : parsed->series)
        for (const auto& [uid, original] : overrides)
            if (uid == series.uid)
                series.overridden.insert(original);
    return parsed;
}

std::optional<std::vector<Event>> ICalendarFolderStore::events(WallTime from, WallTime to) const {
    if (authorizationStatus() != AuthorizationStatus::fullAccess)
        return std::nullopt;
    const QDir root(location_.eventsDir);
    if (!root.exists() || !root.isReadable()) {
        logger().error(QStringLiteral("Calendar folder %1 cannot be read").arg(location_.eventsDir));
        return std::nullopt;
    }
    if (!(from < to))
        return std::vector<Event>{};
    const std::lock_guard lock(libicalLock());
    std::vector<Event> found;
    const auto overlaps = [&](WallTime start, std::optional<WallTime> end) {
        return start < to && (start >= from || (end && *end > from));
    };

    const std::uint64_t read = ++reads_;
    std::vector<FileStamp> files;
    listEventFiles(QFile::encodeName(location_.eventsDir), QString(), 0, files);
    for (const FileStamp& stamp : files) {
        CachedFile& cached = cache_[stamp.path];
        cached.seenInRead = read;
        if (cached.size != stamp.size || cached.modifiedNs != stamp.modifiedNs || cached.changedNs != stamp.changedNs) {
            cached.size = stamp.size;
            cached.modifiedNs = stamp.modifiedNs;
            cached.changedNs = stamp.changedNs;
            cached.parsed = parse(stamp.path, stamp.calendar.isEmpty() ? kDefaultCalendar : stamp.calendar, stamp.size);
        }
        const ParsedFile* parsed = cached.parsed.get();
        if (!parsed)
            continue;
        for (const Event& event : parsed->single)
            if (overlaps(event.start, event.end))
                found.push_back(event);
        for (const ParsedFile::Series& series : parsed->series) {
            if (series.firstStart >= toSeconds(to) ||
                (series.lastStart &&
                 *series.lastStart + series.durationSeconds.value_or(0) + 24 * 3600 < toSeconds(from)))
                continue;
            std::unique_ptr<icalrecur_iterator, RecurIteratorFree> iterator(
                icalrecur_iterator_new(series.rule, series.dtstart));
            if (!iterator)
                continue;
            // Start near the window rather than at the first occurrence of a long series.
            const std::int64_t earliest = toSeconds(from) - series.durationSeconds.value_or(0) - 2 * 24 * 3600;
            if (earliest > toSeconds(wallTime(series.dtstart, localZone_)) && series.rule.count == 0)
                icalrecur_iterator_set_start(iterator.get(), sameForm(earliest, series.dtstart, localZone_));
            icaltimetype occurrence = icalrecur_iterator_next(iterator.get());
            for (int seen = 0; !icaltime_is_null_time(occurrence) && seen < kMaximumOccurrencesPerRead;
                 occurrence = icalrecur_iterator_next(iterator.get()), ++seen) {
                const WallTime start = wallTime(occurrence, localZone_);
                if (!(start < to))
                    break;
                const std::int64_t startSeconds = toSeconds(start);
                std::optional<WallTime> end;
                if (series.durationSeconds)
                    end = start + std::chrono::seconds(*series.durationSeconds);
                if (!overlaps(start, end) || series.overridden.count(startSeconds))
                    continue;
                icaltimetype original = series.dtstart;
                if (icalproperty_recurrence_is_excluded(series.master, &original, &occurrence))
                    continue;
                Event event = series.pattern;
                event.start = start;
                event.end = end;
                if (series.uid)
                    event.identifier = *series.uid + u'/' + occurrenceKey(startSeconds);
                found.push_back(std::move(event));
            }
        }
    }
    cache_.removeIf([read](const auto& entry) { return entry.value().seenInRead != read; });

    std::stable_sort(found.begin(), found.end(), [](const Event& a, const Event& b) {
        if (a.start != b.start)
            return a.start < b.start;
        return a.identifier < b.identifier;
    });
    return found;
}

} // namespace platform::calendar
