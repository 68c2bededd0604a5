#pragma once

#include "platform/calendar/CalendarAccess.h"
#include "platform/power/PowerLayers.h"
#include "platform/process/UserAgentProgram.h"

#include <QJsonObject>

#include <memory>

namespace platform::calendar {

// The calendar of whoever is logged in at the console, for the service, which runs as root: that
// user's calendar, followed from one login to the next; with nobody logged in there is no calendar
// to read. The events are read by the agent in that user's session (UserAgentProgram), one run per
// read, so that the calendar parser never stays in the service; the user's answer about access is
// a small file the service reads itself.
//
// A read that does not come back with a clear answer (the agent cannot start, overruns its time,
// prints what cannot be read) counts as a calendar that cannot be read, never as one without
// events.
class ConsoleUserEventStore final : public EventStore {
public:
    ConsoleUserEventStore(std::shared_ptr<power::ConsoleUser> consoleUser, UserAgentProgram agent,
                          Scheduler& scheduler = Scheduler::shared());

    AuthorizationStatus authorizationStatus() const override;
    AccessAnswer requestFullAccess() override;
    std::optional<EventsRead> events(WallTime from, WallTime to) const override;

    // The exchange with the agent, both sides: the span as two times in milliseconds since the
    // epoch, and the answer {"readable":true,"events":[...],"filesNotRead":N} or {"readable":false}.
    static QStringList eventsArguments(WallTime from, WallTime to);
    struct Span {
        WallTime from;
        WallTime to;
    };
    static std::optional<Span> parseEventsArguments(const QStringList& arguments);
    static QJsonObject eventsAnswer(const std::optional<EventsRead>& read);
    // The read of an answer (none for "cannot read"), or nothing when it is not such an answer.
    static std::optional<std::optional<EventsRead>> parseEventsAnswer(const QJsonObject& answer);

private:
    // The calendar of the current console user; none when nobody is logged in.
    std::optional<CalendarLocation> location() const;

    std::shared_ptr<power::ConsoleUser> consoleUser_;
    const UserAgentProgram agent_;
    Scheduler& scheduler_;
};

} // namespace platform::calendar
