/*
 * Reads the calendar of whoever is at the console by running an agent program and checking what it
 * prints. `events` first looks for full access in that user's own access file, then passes the
 * time span as arguments and parses the JSON answer. The static functions are the two ends of that
 * exchange: `eventsArguments` pairs with `parseEventsArguments`, and `eventsAnswer` with
 * `parseEventsAnswer`, so a change to one side needs the same change to its partner. Both parsers
 * refuse the whole input when a part they check is wrong.
 */
#include "platform/calendar/ConsoleUserEventStore.h"

#include "platform/log/Logger.h"
#include "platform/paths/Paths.h"
#include "platform/process/ProgramAnswer.h"
#include "platform/process/UserIdentity.h"

#include <QJsonArray>

#include <algorithm>
#include <limits>

namespace platform::calendar {
namespace {

const QString kEvents = QStringLiteral("events");
const QString kFilesNotRead = QStringLiteral("filesNotRead");

const Logger& logger() {
    static const Logger log(QStringLiteral("Calendar"));
    return log;
}

// Finer parts are cut off toward zero, so times cross to the agent and back in whole milliseconds:
// 1500.7 ms becomes 1500.
qint64 milliseconds(WallTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

WallTime wallTime(qint64 milliseconds) {
    return WallTime(std::chrono::milliseconds(milliseconds));
}

// Accepts only the spelling that `QString::number` produces. "1500" passes, while "+1500", "01500"
// and " 1500" are refused because turning the number back into text gives something else.
std::optional<qint64> millisecondsOf(const QString& text) {
    bool ok = false;
    const qint64 number = text.toLongLong(&ok);
    if (!ok || text != QString::number(number))
        return std::nullopt;
    return number;
}

// An absent text leaves its key out instead of writing null, which `readText` would refuse as not
// a string.
void insertText(QJsonObject& object, const char* key, const std::optional<QString>& text) {
    if (text)
        object.insert(QLatin1String(key), *text);
}

// An optional text: absent, or a string.
bool readText(const QJsonObject& object, const char* key, std::optional<QString>& text) {
    const QJsonValue value = object.value(QLatin1String(key));
    // Absence is fine and leaves `text` untouched; false is kept for a value of the wrong type.
    if (value.isUndefined())
        return true;
    if (!value.isString())
        return false;
    text = value.toString();
    return true;
}

} // namespace

ConsoleUserEventStore::ConsoleUserEventStore(std::shared_ptr<power::ConsoleUser> consoleUser, UserAgentProgram agent,
                                             Scheduler& scheduler)
    : consoleUser_(std::move(consoleUser)), agent_(std::move(agent)), scheduler_(scheduler) {}

// The user is looked up afresh on each question, so a change at the console takes effect with the
// next call.
std::optional<CalendarLocation> ConsoleUserEventStore::location() const {
    const std::optional<QString> user = consoleUser_ ? consoleUser_->consoleUser() : std::nullopt;
    if (!user)
        return std::nullopt;
    // Tested only after a console user was found, so a simulated machine with nobody logged in has
    // no location either.
    if (!paths::root().isEmpty())
        return CalendarLocation::forUserHome(paths::homeDir(paths::Domain::User)); // the one simulated user
    // A user without a known identity or home folder is treated like nobody being logged in,
    // instead of building paths from an empty home.
    const std::optional<UserIdentity> identity = UserIdentity::forName(*user);
    if (!identity || identity->home.isEmpty())
        return std::nullopt;
    return CalendarLocation::forUserHome(identity->home);
}

AuthorizationStatus ConsoleUserEventStore::authorizationStatus() const {
    const std::optional<CalendarLocation> where = location();
    // With no console user there is no file to ask, and the answer is notDetermined, which is
    // enough to stop `events`.
    return where ? CalendarAccessFile(where->accessPreferencesFile, scheduler_).status()
                 : AuthorizationStatus::notDetermined;
}

AccessAnswer ConsoleUserEventStore::requestFullAccess() {
    const std::optional<CalendarLocation> where = location();
    if (!where)
        return {false, QStringLiteral("Nobody is logged in at the console.")};
    return CalendarAccessFile(where->accessPreferencesFile, scheduler_).requestFullAccess();
}

std::optional<EventsRead> ConsoleUserEventStore::events(WallTime from, WallTime to) const {
    // Without access or a console user there is nothing to read, and no run to make.
    if (authorizationStatus() != AuthorizationStatus::fullAccess)
        return std::nullopt;
    const std::optional<ProgramAnswer> answer = agent_.run(eventsArguments(from, to));
    // This case returns without a log entry, unlike the two failures below, which are logged as
    // errors.
    if (!answer)
        return std::nullopt;
    if (!answer->answer) {
        logger().error(QStringLiteral("The calendar was not read: the agent %1").arg(answer->failure));
        return std::nullopt;
    }
    std::optional<std::optional<EventsRead>> events = parseEventsAnswer(*answer->answer);
    // Even a well-formed answer is refused when the agent ended with a nonzero exit status.
    if (!events || answer->exitStatus != 0) {
        logger().error(QStringLiteral("The calendar was not read: the agent gave an answer it should not"));
        return std::nullopt;
    }
    // May still be empty: the agent then answered properly that the calendar is not readable,
    // which is passed on without an error in the log.
    return std::move(*events);
}

QStringList ConsoleUserEventStore::eventsArguments(WallTime from, WallTime to) {
    return {kEvents, QString::number(milliseconds(from)), QString::number(milliseconds(to))};
}

std::optional<ConsoleUserEventStore::Span> ConsoleUserEventStore::parseEventsArguments(const QStringList& arguments) {
    // The count is tested first, since `at` must not be called beyond the end of the list.
    if (arguments.size() != 3 || arguments.at(0) != kEvents)
        return std::nullopt;
    const std::optional<qint64> from = millisecondsOf(arguments.at(1));
    const std::optional<qint64> to = millisecondsOf(arguments.at(2));
    if (!from || !to)
        return std::nullopt;
    return Span{wallTime(*from), wallTime(*to)};
}

QJsonObject ConsoleUserEventStore::eventsAnswer(const std::optional<EventsRead>& read) {
    // An unreadable calendar is told by this single key, which keeps it apart from a readable one
    // with an empty events list.
    if (!read)
        return {{QStringLiteral("readable"), false}};
    QJsonArray list;
    for (const Event& event : read->events) {
        // Calendar and start are written for each event; the other keys appear only when the event
        // has them.
        QJsonObject item{{QStringLiteral("calendar"), event.calendarIdentifier},
                         {QStringLiteral("start"), double(milliseconds(event.start))}};
        insertText(item, "identifier", event.identifier);
        insertText(item, "title", event.title);
        insertText(item, "location", event.location);
        insertText(item, "notes", event.notes);
        if (event.end)
            item.insert(QStringLiteral("end"), double(milliseconds(*event.end)));
        list.append(item);
    }
    return {{QStringLiteral("readable"), true}, {QStringLiteral("events"), list}, {kFilesNotRead, read->filesNotRead}};
}

// The two levels of optional mean different things. An empty outer one is an answer that breaks
// the format; a filled outer one around an empty inner one is a valid report that the calendar
// could not be read.
std::optional<std::optional<EventsRead>> ConsoleUserEventStore::parseEventsAnswer(const QJsonObject& answer) {
    const QJsonValue readable = answer.value(QStringLiteral("readable"));
    // The size test makes the answer exact: readable false together with an events list is neither
    // valid form and is refused further down.
    if (readable == QJsonValue(false) && answer.size() == 1)
        return std::optional<EventsRead>();
    const QJsonValue list = answer.value(QStringLiteral("events"));
    // The count has to lie between 0 and the largest int, because it is narrowed to int at the
    // end. The answer must hold exactly the three expected keys, so an additional key in
    // `eventsAnswer` means changing the size test too.
    const std::optional<qint64> filesNotRead = wholeNumberIn(answer.value(kFilesNotRead));
    if (readable != QJsonValue(true) || !list.isArray() || !filesNotRead || *filesNotRead < 0 ||
        *filesNotRead > std::numeric_limits<int>::max() || answer.size() != 3)
        return std::nullopt;
    // Events have to arrive ordered by start, with equal starts allowed: 10, 10, 20 passes, while
    // 20, 10 makes the whole answer invalid. They are not sorted here.
    std::vector<Event> events;
    for (const QJsonValue& value : list.toArray()) {
        // For a value that is no object this gives an empty one, which does no harm before the
        // `isObject` test below refuses it.
        const QJsonObject item = value.toObject();
        const QJsonValue calendar = item.value(QStringLiteral("calendar"));
        const std::optional<qint64> start = wholeNumberIn(item.value(QStringLiteral("start")));
        if (!value.isObject() || !calendar.isString() || !start)
            return std::nullopt;
        Event event;
        event.calendarIdentifier = calendar.toString();
        event.start = wallTime(*start);
        if (!readText(item, "identifier", event.identifier) || !readText(item, "title", event.title) ||
            !readText(item, "location", event.location) || !readText(item, "notes", event.notes))
            return std::nullopt;
        // A missing end is allowed and leaves the event without one, but an end that is present
        // must be a whole number. It is not compared with the start.
        if (const QJsonValue end = item.value(QStringLiteral("end")); !end.isUndefined()) {
            const std::optional<qint64> endMs = wholeNumberIn(end);
            if (!endMs)
                return std::nullopt;
            event.end = wallTime(*endMs);
        }
        events.push_back(std::move(event));
    }
    // The order the store promises, whatever the agent printed.
    if (!std::is_sorted(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.start < b.start; }))
        return std::nullopt;
    return EventsRead{std::move(events), int(*filesNotRead)};
}

} // namespace platform::calendar
