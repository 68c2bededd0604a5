#pragma once

#include "platform/calendar/EventStore.h"

#include <mutex>

namespace platform::calendar {

// A calendar held in memory, for tests: the test sets the access answer and the events.
class MemoryEventStore final : public EventStore {
public:
    AuthorizationStatus authorizationStatus() const override;
    // Grants unless the status is denied or an error is set with setRequestError().
    AccessAnswer requestFullAccess() override;
    // Nothing without full access or while setReadable(false).
    std::optional<EventsRead> events(WallTime from, WallTime to) const override;

    void setAuthorizationStatus(AuthorizationStatus status);
    void setRequestError(std::optional<QString> error);
    void setEvents(std::vector<Event> events);
    void addEvent(Event event);
    void setReadable(bool readable);
    // Files the next reads report as not read (their events are simply not there).
    void setFilesNotRead(int files);
    // How often events() was asked.
    int readCount() const;

private:
    mutable std::mutex mutex_;
    AuthorizationStatus status_ = AuthorizationStatus::fullAccess;
    std::optional<QString> requestError_;
    std::vector<Event> events_;
    mutable int readCount_ = 0;
    bool readable_ = true;
    int filesNotRead_ = 0;
};

} // namespace platform::calendar
