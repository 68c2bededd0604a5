#pragma once

#include "platform/clock/Scheduler.h"

#include <QString>

#include <optional>
#include <vector>

// The calendar: whether this program may read the user's events, and the events of every calendar
// that touch a span of time.
namespace platform::calendar {

// The user's answer about reading events. Only full access lets a program read them.
enum class AuthorizationStatus { notDetermined, denied, fullAccess };

QString rawValue(AuthorizationStatus status);
std::optional<AuthorizationStatus> authorizationStatusFromRawValue(QStringView name);

// One event, or one occurrence of a recurring event.
struct Event {
    // Stable across reads; every occurrence of a recurring event has its own. None when the
    // calendar gave the event none.
    std::optional<QString> identifier;
    // The calendar the event belongs to.
    QString calendarIdentifier;
    std::optional<QString> title;
    std::optional<QString> location;
    std::optional<QString> notes;
    WallTime start;
    std::optional<WallTime> end;

    bool operator==(const Event&) const = default;
};

// The id an event is known by: its own, or one made from its calendar, title and start, so that an
// event without one keeps the same id from one read to the next.
QString stableIdentifier(const Event& event);

// What one read of the calendars found.
struct EventsRead {
    std::vector<Event> events;
    // Calendar files that could not be read this time (damaged, or more than a read may cost): their
    // events are missing from `events`, which callers must not take for events that were deleted.
    int filesNotRead = 0;

    bool complete() const { return filesNotRead == 0; }
    bool operator==(const EventsRead&) const = default;
};

// What a request for access gave: the answer, or the reason it could not be asked.
struct AccessAnswer {
    bool granted = false;
    std::optional<QString> error;
};

// The user's calendars. Safe to use from any thread.
class EventStore {
public:
    virtual ~EventStore() = default;

    virtual AuthorizationStatus authorizationStatus() const = 0;
    // Asks the user for full access to events. Asking again after an answer gives that answer.
    virtual AccessAnswer requestFullAccess() = 0;
    // Every event of every calendar that overlaps [from, to): it starts before `to` and ends after
    // `from` (an event without an end counts from its start alone). Ordered by start. Cancelled
    // events and events the user declined are not listed. Nothing without full access or when the
    // calendar cannot be read at all, which callers must tell apart from a calendar with no events.
    virtual std::optional<EventsRead> events(WallTime from, WallTime to) const = 0;
};

} // namespace platform::calendar
