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
#include <ctime>
#include <limits>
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

// The steps one series may take through its rule in one read, and to find the end of a counted one.
constexpr int kMaximumStepsPerSeries = 20000;

struct ComponentFree {
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

struct RecurIteratorFree {
    void operator()(icalrecur_iterator* iterator) const { icalrecur_iterator_free(iterator); }
};
using RecurIteratorPtr = std::unique_ptr<icalrecur_iterator, RecurIteratorFree>;

std::optional<QString> text(const char* value) {
    if (!value)
        return std::nullopt;
    return QString::fromUtf8(value);
}

// A text of the file, cut to `maxLength` characters (never inside a character).
std::optional<QString> boundedText(const char* value, qsizetype maxLength) {
    if (!value)
        return std::nullopt;
    const std::size_t length = std::strlen(value);
    // A character takes at most four bytes: no more is decoded than can be kept.
    QString decoded = QString::fromUtf8(value, qsizetype(std::min<std::size_t>(length, std::size_t(maxLength) * 4)));
    if (decoded.size() > maxLength)
        decoded.truncate(decoded.at(maxLength - 1).isHighSurrogate() ? maxLength - 1 : maxLength);
    return decoded;
}

// The bytes a text takes in the agent's answer, as JSON writes it: a control character as six.
qint64 answerBytes(const std::optional<QString>& text) {
    if (!text)
        return 0;
    qint64 bytes = 2;
    for (const QChar c : *text) {
        const char16_t u = c.unicode();
        bytes += u < 0x20 ? 6 : (u == u'"' || u == u'\\') ? 2 : u < 0x80 ? 1 : (u < 0x800 || c.isSurrogate()) ? 2 : 3;
    }
    return bytes;
}

// The bytes an event takes in the agent's answer: its texts, and its keys and times.
qint64 answerBytes(const Event& event) {
    constexpr qint64 kKeysAndTimes = 160;
    return kKeysAndTimes + answerBytes(event.identifier) + answerBytes(event.calendarIdentifier) +
           answerBytes(event.title) + answerBytes(event.location) + answerBytes(event.notes);
}

// The span of times a calendar's events are kept in: wall times count nanoseconds, which end a few
// centuries either side of 1970, and an event's end lies past its start. A date far outside it (a
// slip of the keyboard, a damaged file) is read as the span's edge, where no window looks.
constexpr std::int64_t kEarliestSeconds = -2208988800; // 1900-01-01
constexpr std::int64_t kLatestSeconds = 7258118400;    // 2200-01-01

WallTime fromSeconds(std::int64_t seconds) {
    return WallTime(std::chrono::seconds(std::clamp(seconds, kEarliestSeconds, kLatestSeconds)));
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

// The processor time this thread spends on one file: a busy machine does not make a file look costly,
// and a file that is costly is stopped on any machine.
class ProcessorBudget {
public:
    explicit ProcessorBudget(std::chrono::milliseconds allowed) : end_(now() + allowed) {}
    bool spent() const { return now() > end_; }

private:
    static std::chrono::nanoseconds now() {
        timespec time{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
        return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
    }
    std::chrono::nanoseconds end_;
};

const QString kTooCostly = QStringLiteral("reading it takes more time than a calendar may");

QString tooManyEvents(std::int64_t from, std::int64_t to) {
    return QStringLiteral("it lists more events or text in %1 hours than a calendar may, or takes more time")
        .arg((to - from) / 3600);
}

} // namespace

// A file as parsed: the events that happen once, and the recurring series with their event in the
// file's parse tree, which this holds. It lives for one read of the file: what is kept between reads
// is plain events.
struct ICalendarFolderStore::ParsedFile {
    struct ExtraStart {
        std::int64_t start = 0;
        std::optional<std::int64_t> durationSeconds; // a period's own length
    };
    struct Series {
        icalcomponent* master = nullptr; // owned by the file's tree
        Event pattern;                   // everything but the identifier and the times
        std::optional<QString> uid;
        icaltimetype dtstart{};
        std::optional<icalrecurrencetype> rule;
        // Occurrences named one by one (extra dates, and the first when no rule gives it), their
        // exclusions already applied.
        std::vector<ExtraStart> extraStarts;
        std::optional<std::int64_t> durationSeconds;
        std::set<std::int64_t> overridden; // occurrence starts that another component replaces
        // The span the rule's occurrences start in, so that a series that cannot touch the kept
        // span is passed over without expanding it.
        std::int64_t firstStart = 0;
        std::optional<std::int64_t> lastStart;

        bool ruleEndsBefore(std::int64_t from) const {
            return !rule || (lastStart && *lastStart + durationSeconds.value_or(0) + 24 * 3600 < from);
        }
    };

    ComponentPtr tree;
    std::vector<Event> single;
    std::vector<Series> series;
    // Damaged events of the file.
    int eventsLeftOut = 0;
};

namespace {

using ParsedFile = ICalendarFolderStore::ParsedFile;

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

// Whether libical may search for a very long time between two occurrences of `rule`. It steps
// through time one unit of the rule's frequency at a time until every part of the rule agrees, so
// a rule of seconds, minutes or hours narrowed to days of the month or the year, to months or to
// week numbers may step for years (for ever when no such day exists), and a rule of seconds narrowed
// to weekdays for a week of seconds. No calendar writes such a rule for an event.
bool searchesWithoutBound(const icalrecurrencetype& rule) {
    const auto has = [](const short* values) { return values[0] != ICAL_RECURRENCE_ARRAY_MAX; };
    const bool narrowedToDays = has(rule.by_month_day) || has(rule.by_year_day) || has(rule.by_week_no) ||
                                has(rule.by_month) || has(rule.by_set_pos);
    switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE:
        return narrowedToDays || has(rule.by_day);
    case ICAL_MINUTELY_RECURRENCE:
    case ICAL_HOURLY_RECURRENCE:
        return narrowedToDays;
    default:
        return false;
    }
}

// The start of the last occurrence of a series with a count; none when there are too many to count.
std::optional<std::int64_t> lastOccurrenceStart(const icalrecurrencetype& rule, const icaltimetype& start,
                                                const QTimeZone& localZone, const ProcessorBudget& budget) {
    RecurIteratorPtr iterator(icalrecur_iterator_new(rule, start));
    if (!iterator)
        return std::nullopt;
    icaltimetype last = start;
    int seen = 0;
    for (icaltimetype next = icalrecur_iterator_next(iterator.get()); !icaltime_is_null_time(next);
         next = icalrecur_iterator_next(iterator.get())) {
        if (++seen > kMaximumStepsPerSeries || budget.spent())
            return std::nullopt;
        last = next;
    }
    return toSeconds(wallTime(last, localZone));
}

// The address of an attendee or organizer, without its scheme, in lower case.
QString addressOf(const char* value) {
    QString address = QString::fromUtf8(value ? value : "").trimmed().toLower();
    if (address.startsWith(QStringLiteral("mailto:")))
        address.remove(0, 7);
    return address;
}

// Whether the file shows that the user declined the event: the user's own attendee entry says so.
// The user is the attendee whose address names the calendar (calendar servers and vdirsyncer name a
// user's calendar after the account's address), or the only attendee of the event, as in the copy
// of an invitation that a mail program keeps once it has answered it.
bool declinedByUser(icalcomponent* event, const QString& calendar) {
    const QString owner = calendar.section(u'/', -1).toLower();
    int attendees = 0;
    bool declinedByOwner = false;
    bool declinedBySome = false;
    for (icalproperty* attendee = icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY); attendee;
         attendee = icalcomponent_get_next_property(event, ICAL_ATTENDEE_PROPERTY)) {
        ++attendees;
        icalparameter* status = icalproperty_get_first_parameter(attendee, ICAL_PARTSTAT_PARAMETER);
        if (!status || icalparameter_get_partstat(status) != ICAL_PARTSTAT_DECLINED)
            continue;
        declinedBySome = true;
        if (addressOf(icalproperty_get_attendee(attendee)) == owner)
            declinedByOwner = true;
    }
    return declinedByOwner || (attendees == 1 && declinedBySome);
}

// Why an event of a file cannot be used, or nothing when it can.
std::optional<QString> eventProblem(icalcomponent* event) {
    if (icalproperty* error = icalcomponent_get_first_property(event, ICAL_XLICERROR_PROPERTY)) {
        const char* what = icalproperty_get_xlicerror(error);
        return QStringLiteral("it does not follow the iCalendar form (%1)").arg(QString::fromUtf8(what ? what : ""));
    }
    const icaltimetype start = icalcomponent_get_dtstart(event);
    if (icaltime_is_null_time(start) || !icaltime_is_valid_time(start))
        return QStringLiteral("it has no start");
    return std::nullopt;
}

// The zone of a property's TZID, from the file's own zones or libical's built-in ones.
icaltimezone* zoneOf(icalproperty* property, icalcomponent* root) {
    icalparameter* tzid = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
    if (!tzid || !icalparameter_get_tzid(tzid))
        return nullptr;
    if (icaltimezone* zone = icalcomponent_get_timezone(root, icalparameter_get_tzid(tzid)))
        return zone;
    return icaltimezone_get_builtin_timezone(icalparameter_get_tzid(tzid));
}

// What a file gave: its events, or why it is skipped whole.
struct ParseOutcome {
    std::unique_ptr<ParsedFile> parsed;
    QString skipped;
};

ParseOutcome parseFile(const QByteArray& bytes, const QString& path, const QString& calendar,
                       const QTimeZone& localZone, const ProcessorBudget& budget) {
    const auto skip = [](const QString& why) { return ParseOutcome{nullptr, why}; };
    auto parsed = std::make_unique<ParsedFile>();
    parsed->tree.reset(icalparser_parse_string(bytes.constData()));
    icalcomponent* const root = parsed->tree.get();
    if (!root || icalcomponent_isa(root) != ICAL_VCALENDAR_COMPONENT)
        return skip(QStringLiteral("it is not a complete iCalendar object"));

    int leftOut = 0;
    QString firstProblem;
    std::vector<std::pair<std::optional<QString>, std::int64_t>> overrides;
    for (icalcomponent* event = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); event;
         event = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT)) {
        if (budget.spent())
            return skip(kTooCostly);
        const std::optional<QString> uid = text(icalcomponent_get_uid(event));
        if (const std::optional<QString> problem = eventProblem(event)) {
            if (leftOut++ == 0)
                firstProblem =
                    QStringLiteral("%1: %2").arg(uid.value_or(QStringLiteral("an event without UID")), *problem);
            continue;
        }
        const icaltimetype start = icalcomponent_get_dtstart(event);
        const icaltimetype recurrenceId = icalcomponent_get_recurrenceid(event);
        const bool isOverride = !icaltime_is_null_time(recurrenceId);
        const bool takesPlace =
            icalcomponent_get_status(event) != ICAL_STATUS_CANCELLED && !declinedByUser(event, calendar);
        if (isOverride) // a moved or cancelled occurrence replaces its original either way
            overrides.emplace_back(uid, toSeconds(wallTime(recurrenceId, localZone)));
        if (!takesPlace)
            continue;

        Event pattern;
        pattern.calendarIdentifier = calendar;
        pattern.title = boundedText(icalcomponent_get_summary(event), ICalendarFolderStore::kMaximumTitleLength);
        pattern.location = boundedText(icalcomponent_get_location(event), ICalendarFolderStore::kMaximumLocationLength);
        pattern.notes = boundedText(icalcomponent_get_description(event), ICalendarFolderStore::kMaximumNotesLength);
        const std::optional<std::int64_t> duration = durationOf(event, start, localZone);

        icalproperty* ruleProperty = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY);
        icalproperty* firstExtraDate = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY);
        if (!isOverride && (ruleProperty || firstExtraDate)) {
            ParsedFile::Series series;
            series.pattern = pattern;
            series.uid = uid;
            series.durationSeconds = duration;
            icaltimetype original = start;
            if (ruleProperty) {
                const icalrecurrencetype rule = icalproperty_get_rrule(ruleProperty);
                if (searchesWithoutBound(rule))
                    return skip(QStringLiteral("an event repeats by a rule that cannot be followed in bounded time"));
                series.rule = rule;
            } else {
                series.extraStarts.push_back({toSeconds(wallTime(start, localZone)), std::nullopt});
            }
            for (icalproperty* extra = firstExtraDate; extra;
                 extra = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
                const icaldatetimeperiodtype value = icalproperty_get_rdate(extra);
                const bool isPeriod = icaltime_is_null_time(value.time);
                icaltimetype at = isPeriod ? value.period.start : value.time;
                if (icaltime_is_null_time(at))
                    continue;
                if (!at.zone && !icaltime_is_utc(at))
                    at.zone = zoneOf(extra, root);
                if (icalproperty_recurrence_is_excluded(event, &original, &at))
                    continue;
                std::optional<std::int64_t> length;
                if (isPeriod && !icaltime_is_null_time(value.period.end))
                    length = toSeconds(wallTime(value.period.end, localZone)) - toSeconds(wallTime(at, localZone));
                else if (isPeriod)
                    length = icaldurationtype_as_int(value.period.duration);
                series.extraStarts.push_back({toSeconds(wallTime(at, localZone)), length});
            }
            series.master = event;
            series.dtstart = start;
            series.firstStart = toSeconds(wallTime(series.dtstart, localZone));
            if (series.rule && !icaltime_is_null_time(series.rule->until))
                series.lastStart = toSeconds(wallTime(series.rule->until, localZone));
            else if (series.rule && series.rule->count > 0)
                series.lastStart = lastOccurrenceStart(*series.rule, series.dtstart, localZone, budget);
            parsed->series.push_back(std::move(series));
            continue;
        }
        Event once = pattern;
        once.start = wallTime(start, localZone);
        if (duration)
            once.end = fromSeconds(toSeconds(once.start) + *duration);
        once.identifier = uid;
        if (isOverride && uid)
            once.identifier = *uid + u'/' + occurrenceKey(overrides.back().second);
        parsed->single.push_back(std::move(once));
    }
    for (ParsedFile::Series& series : parsed->series)
        for (const auto& [uid, original] : overrides)
            if (uid == series.uid)
                series.overridden.insert(original);
    parsed->eventsLeftOut = leftOut;
    if (leftOut > 0)
        logger().error(QStringLiteral("Calendar file %1: %2 event(s) left out, the others read (%3)")
                           .arg(path)
                           .arg(leftOut)
                           .arg(firstProblem));
    return {std::move(parsed), QString()};
}

constexpr std::int64_t kNothingLater = std::numeric_limits<std::int64_t>::max();

// What a file keeps from a read: the events that touch [from, horizon), of which those that start in
// the read's window [from, to) count against the file's bound, and the earliest start at or past
// the horizon, up to which the kept events are all the file has.
class KeptSpan {
public:
    KeptSpan(std::int64_t from, std::int64_t to, std::int64_t horizon) : from_(from), to_(to), horizon_(horizon) {}

    std::int64_t from() const { return from_; }
    std::int64_t horizon() const { return horizon_; }
    std::int64_t coveredUntil() const { return coveredUntil_; }

    // Whether an event of these times is kept; one that starts at or past the horizon is not, and
    // ends what the kept events cover.
    bool keeps(std::int64_t start, std::optional<std::int64_t> end) {
        if (start >= horizon_) {
            coverOnlyUntil(start);
            return false;
        }
        return start >= from_ || (end && *end > from_);
    }
    // Nothing past `start` is known.
    void coverOnlyUntil(std::int64_t start) { coveredUntil_ = std::min(coveredUntil_, start); }
    // False once the window holds more events than a file may list, or what is kept more bytes.
    bool add(Event event) {
        if (toSeconds(event.start) < to_ && ++inWindow_ > ICalendarFolderStore::kMaximumOccurrencesPerFile)
            return false;
        keptBytes_ += answerBytes(event);
        if (keptBytes_ > ICalendarFolderStore::kMaximumKeptBytesPerFile)
            return false;
        events_.push_back(std::move(event));
        return true;
    }
    std::vector<Event> takeEvents() { return std::move(events_); }

private:
    std::int64_t from_;
    std::int64_t to_;
    std::int64_t horizon_;
    std::int64_t coveredUntil_ = kNothingLater;
    int inWindow_ = 0;
    qint64 keptBytes_ = 0;
    std::vector<Event> events_;
};

// Keeps the occurrences of `series` that touch the span; false when the file's budget ran out or
// its window lists more than a file may.
bool expandSeries(const ParsedFile::Series& series, KeptSpan& span, const QTimeZone& localZone,
                  const ProcessorBudget& budget) {
    const auto add = [&](std::int64_t start, std::optional<std::int64_t> length) {
        if (series.overridden.count(start))
            return true; // the component that replaces it is an event of its own
        if (!span.keeps(start, length ? std::optional(start + *length) : std::nullopt))
            return true;
        Event event = series.pattern;
        event.start = fromSeconds(start);
        if (length)
            event.end = fromSeconds(start + *length);
        if (series.uid)
            event.identifier = *series.uid + u'/' + occurrenceKey(start);
        return span.add(std::move(event));
    };
    for (const ParsedFile::ExtraStart& extra : series.extraStarts)
        if (!add(extra.start, extra.durationSeconds ? extra.durationSeconds : series.durationSeconds))
            return false;
    if (!series.rule || series.ruleEndsBefore(span.from()))
        return true;
    if (series.firstStart >= span.horizon()) {
        span.coverOnlyUntil(series.firstStart);
        return true;
    }
    RecurIteratorPtr iterator(icalrecur_iterator_new(*series.rule, series.dtstart));
    if (!iterator)
        return true;
    // Start near the span rather than at the first occurrence of a long series.
    const std::int64_t earliest = span.from() - series.durationSeconds.value_or(0) - 2 * 24 * 3600;
    if (earliest > series.firstStart && series.rule->count == 0)
        icalrecur_iterator_set_start(iterator.get(), sameForm(earliest, series.dtstart, localZone));
    icaltimetype occurrence = icalrecur_iterator_next(iterator.get());
    for (int steps = 0; !icaltime_is_null_time(occurrence);
         occurrence = icalrecur_iterator_next(iterator.get()), ++steps) {
        if (budget.spent())
            return false;
        const std::int64_t start = toSeconds(wallTime(occurrence, localZone));
        if (start >= span.horizon() || steps >= kMaximumStepsPerSeries) {
            // The next occurrence (an excluded one brings the next read of the file a little early).
            span.coverOnlyUntil(start);
            break;
        }
        icaltimetype original = series.dtstart;
        if (icalproperty_recurrence_is_excluded(series.master, &original, &occurrence))
            continue;
        if (!add(start, series.durationSeconds))
            return false;
    }
    return true;
}

// Keeps what `parsed` has in the span; false when the file costs more than a read may give it (its
// occurrences in the window, or its time).
bool keepEvents(ParsedFile& parsed, KeptSpan& span, const QTimeZone& localZone) {
    const ProcessorBudget budget(ICalendarFolderStore::kMaximumTimePerFile);
    for (Event& event : parsed.single)
        if (span.keeps(toSeconds(event.start), event.end ? std::optional(toSeconds(*event.end)) : std::nullopt) &&
            !span.add(std::move(event)))
            return false;
    for (const ParsedFile::Series& series : parsed.series)
        if (!expandSeries(series, span, localZone, budget))
            return false;
    return true;
}

// Whether an event overlaps [from, to): it starts before `to` and ends after `from` (one without an
// end counts from its start alone).
bool overlaps(const Event& event, std::int64_t from, std::int64_t to) {
    const std::int64_t start = toSeconds(event.start);
    return start < to && (start >= from || (event.end && toSeconds(*event.end) > from));
}

// Appends the kept events that overlap [from, to): the bytes they take in an answer, or none when
// they are more events or bytes than a file may list.
std::optional<qint64> listKept(const std::vector<Event>& kept, std::int64_t from, std::int64_t to,
                               std::vector<Event>& found) {
    const std::size_t listLimit = found.size() + ICalendarFolderStore::kMaximumOccurrencesPerFile;
    qint64 bytes = 0;
    for (const Event& event : kept)
        if (overlaps(event, from, to)) {
            found.push_back(event);
            bytes += answerBytes(event);
            if (found.size() > listLimit || bytes > ICalendarFolderStore::kMaximumListedBytes)
                return std::nullopt;
        }
    return bytes;
}

using Fingerprint = ICalendarFolderStore::Fingerprint;

struct FileStamp {
    QByteArray path;  // as the file system names it: decoded only for the log
    QString calendar; // the folder below the events folder; empty for the events folder itself
    qint64 size = 0;
    Fingerprint fingerprint;
};

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

Fingerprint fingerprintOf(const struct stat& status) {
    return {quint64(status.st_dev), quint64(status.st_ino), qint64(status.st_size), nanoseconds(status.st_mtim),
            nanoseconds(status.st_ctim)};
}

// The ".ics" files below `folder`. Sync tools nest calendars a level or two deep; hidden entries
// (their state files) are passed over. False when the folder cannot be listed.
bool listEventFiles(const QByteArray& folder, const QString& calendar, int depth, std::vector<FileStamp>& out) {
    constexpr int kDeepestCalendar = 4;
    DIR* directory = ::opendir(folder.constData());
    if (!directory)
        return false;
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
            out.push_back({path, calendar, static_cast<qint64>(status.st_size), fingerprintOf(status)});
        }
    }
    ::closedir(directory);
    return true;
}

// The bytes of a file of at most `limit` bytes; none with the reason when it cannot be read or holds more.
std::optional<QByteArray> readBounded(const QByteArray& path, qint64 size, qint64 limit, QString& why) {
    if (size > limit) {
        why = QStringLiteral("it holds %1 bytes, more than a calendar file may").arg(size);
        return std::nullopt;
    }
    const int descriptor = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        why = QString::fromLocal8Bit(std::strerror(errno));
        return std::nullopt;
    }
    QByteArray bytes(static_cast<qsizetype>(std::min(size, limit) + 1), Qt::Uninitialized);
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
    bytes.truncate(filled);
    if (failed)
        why = QStringLiteral("it cannot be read");
    else if (bytes.size() > limit)
        why = QStringLiteral("it holds more bytes than a calendar file may");
    else if (!QByteArrayView(bytes).isValidUtf8())
        why = QStringLiteral("it is not UTF-8 text");
    else
        return bytes;
    return std::nullopt;
}

// The calendar files there are, the events folder's then the desktop's, and how many calendars
// were found and how many of them cannot be listed.
struct CalendarFiles {
    std::vector<FileStamp> files;
    int found = 0;
    int notRead = 0;
};

CalendarFiles findCalendarFiles(const CalendarLocation& location) {
    CalendarFiles calendars;
    if (QFileInfo(location.eventsDir).isDir()) {
        ++calendars.found;
        if (!listEventFiles(QFile::encodeName(location.eventsDir), QString(), 0, calendars.files)) {
            ++calendars.notRead;
            logger().error(QStringLiteral("Calendar folder %1 cannot be read").arg(location.eventsDir));
        }
    }
    for (const CalendarLocation::CalendarFile& file : location.calendarFiles) {
        const QByteArray path = QFile::encodeName(file.path);
        struct stat status {};
        if (::stat(path.constData(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        ++calendars.found;
        calendars.files.push_back({path, file.calendar, static_cast<qint64>(status.st_size), fingerprintOf(status)});
    }
    return calendars;
}

// In start order, and by identifier among events that start together.
void sortByStart(std::vector<Event>& events) {
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        if (a.start != b.start)
            return a.start < b.start;
        return a.identifier < b.identifier;
    });
}

} // namespace

QString ICalendarFolderStore::Fingerprint::text() const {
    return QStringLiteral("%1:%2:%3:%4:%5").arg(device).arg(inode).arg(size).arg(modified).arg(changed);
}

ICalendarFolderStore::ICalendarFolderStore(CalendarLocation location, QTimeZone localZone, Scheduler& scheduler)
    : location_(std::move(location)), access_(location_.accessPreferencesFile, scheduler),
      localZone_(std::move(localZone)), skipped_(location_.skippedFilesRecord) {}

ICalendarFolderStore::~ICalendarFolderStore() = default;

AuthorizationStatus ICalendarFolderStore::authorizationStatus() const {
    return access_.status();
}

AccessAnswer ICalendarFolderStore::requestFullAccess() {
    return access_.requestFullAccess();
}

std::size_t ICalendarFolderStore::keptEventCount() const {
    const std::lock_guard lock(libicalLock());
    std::size_t count = 0;
    for (const CachedFile& cached : std::as_const(cache_))
        count += cached.events.size();
    return count;
}

std::optional<EventsRead> ICalendarFolderStore::events(WallTime from, WallTime to) const {
    if (authorizationStatus() != AuthorizationStatus::fullAccess)
        return std::nullopt;
    const CalendarFiles calendars = findCalendarFiles(location_);
    if (calendars.found == calendars.notRead) {
        if (calendars.found == 0)
            logger().error(
                QStringLiteral("No calendar to read in %1 or the desktop's calendar files").arg(location_.eventsDir));
        return std::nullopt;
    }
    EventsRead read;
    read.filesNotRead = calendars.notRead;
    if (!(from < to))
        return read;

    const std::lock_guard lock(libicalLock());
    Window window;
    window.start = toSeconds(from);
    window.end = toSeconds(to);
    widestWindowSeconds_ = std::max(widestWindowSeconds_, window.end - window.start);
    // A file read now keeps what the widest read can ask for from here, and a margin.
    window.horizon = window.start + widestWindowSeconds_ + kKeptMarginSeconds;
    const std::uint64_t thisRead = ++reads_;
    qint64 listedBytes = 0;
    for (const FileStamp& stamp : calendars.files) {
        CachedFile& cached = cache_[stamp.path];
        cached.seenInRead = thisRead;
        const bool current = cached.fingerprint == stamp.fingerprint &&
                             (cached.skipped || (cached.keptFrom <= window.start && window.end <= cached.coveredUntil));
        if (!current) {
            cached.fingerprint = stamp.fingerprint;
            readAgain(cached, stamp.path, stamp.calendar, stamp.size, window);
        }
        if (cached.skipped)
            ++read.filesNotRead;
        else
            listFile(cached, stamp.path, window, listedBytes, read);
    }
    cache_.removeIf([thisRead](const auto& entry) { return entry.value().seenInRead != thisRead; });
    sortByStart(read.events);
    return read;
}

void ICalendarFolderStore::readAgain(CachedFile& cached, const QByteArray& path, const QString& calendar, qint64 size,
                                     const Window& window) const {
    cached.skipped = true;
    cached.events = {};
    const QString fingerprint = cached.fingerprint.text();
    if (skipped_.contains(fingerprint)) {
        logger().info(QStringLiteral("Calendar file %1 skipped: it was skipped before and has not changed")
                          .arg(QFile::decodeName(path)));
        return;
    }
    // Marked while it is read: a read stopped before its end leaves this file to blame.
    skipped_.startReading(fingerprint);
    QString why;
    const ProcessorBudget budget(kMaximumTimePerFile);
    if (const std::optional<QByteArray> bytes = readBounded(path, size, kMaximumFileSize, why)) {
        ParseOutcome outcome = parseFile(*bytes, QFile::decodeName(path),
                                         calendar.isEmpty() ? kDefaultCalendar : calendar, localZone_, budget);
        KeptSpan span(window.start, window.end, window.horizon);
        if (!outcome.parsed) {
            skipFile(cached, path, outcome.skipped);
        } else if (!keepEvents(*outcome.parsed, span, localZone_)) {
            skipFile(cached, path, tooManyEvents(window.start, window.end));
        } else {
            cached.skipped = false;
            cached.eventsLeftOut = outcome.parsed->eventsLeftOut;
            cached.keptFrom = window.start;
            cached.coveredUntil = span.coveredUntil();
            cached.events = span.takeEvents();
        }
    } else {
        skipFile(cached, path, why);
    }
    skipped_.finishedReading();
}

void ICalendarFolderStore::skipFile(CachedFile& cached, const QByteArray& path, const QString& why) const {
    logger().error(QStringLiteral("Calendar file %1 skipped: %2").arg(QFile::decodeName(path), why));
    skipped_.remember(cached.fingerprint.text());
    cached.skipped = true;
    cached.events = {};
}

void ICalendarFolderStore::listFile(CachedFile& cached, const QByteArray& path, const Window& window,
                                    qint64& listedBytes, EventsRead& read) const {
    const std::size_t before = read.events.size();
    const std::optional<qint64> bytes = listKept(cached.events, window.start, window.end, read.events);
    if (!bytes) {
        read.events.resize(before);
        skipFile(cached, path, tooManyEvents(window.start, window.end));
        ++read.filesNotRead;
        return;
    }
    // The file alone fits, the read with it does not: this time only, and not the file's doing.
    if (listedBytes + *bytes > kMaximumListedBytes) {
        read.events.resize(before);
        logger().error(QStringLiteral("Calendar file %1 not read this time: the other calendar files' events fill "
                                      "what a read may list")
                           .arg(QFile::decodeName(path)));
        ++read.filesNotRead;
        return;
    }
    listedBytes += *bytes;
    // A file with damaged events may hold the one a caller looks for.
    if (cached.eventsLeftOut > 0)
        ++read.filesNotRead;
    // Only what can still touch a later window stays in memory.
    std::erase_if(cached.events,
                  [&window](const Event& event) { return !overlaps(event, window.start, kNothingLater); });
    cached.keptFrom = window.start;
}

} // namespace platform::calendar
