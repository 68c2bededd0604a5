/*
 * Answers calendar reads from a vector in memory. Each method holds the one mutex for its whole
 * body, so a setter on another thread takes effect before or after a read, not in the middle of
 * it.
 */
#include "platform/calendar/MemoryEventStore.h"

#include <algorithm>

namespace platform::calendar {

AuthorizationStatus MemoryEventStore::authorizationStatus() const {
    const std::lock_guard lock(mutex_);
    return status_;
}

AccessAnswer MemoryEventStore::requestFullAccess() {
    const std::lock_guard lock(mutex_);
    // A set error wins over the status and leaves it unchanged: even a store with full access then
    // answers not granted.
    if (requestError_)
        return {false, requestError_};
    // Only an undecided status moves to full access, which lets later events() calls through; a
    // denied one stays denied.
    if (status_ == AuthorizationStatus::notDetermined)
        status_ = AuthorizationStatus::fullAccess;
    return {status_ == AuthorizationStatus::fullAccess, std::nullopt};
}

std::optional<EventsRead> MemoryEventStore::events(WallTime from, WallTime to) const {
    const std::lock_guard lock(mutex_);
    // Counted ahead of the access check, so refused reads count too.
    ++readCount_;
    if (status_ != AuthorizationStatus::fullAccess || !readable_)
        return std::nullopt;
    std::vector<Event> found;
    for (const Event& event : events_)
        if (event.start < to && (event.start >= from || (event.end && *event.end > from)))
            found.push_back(event);
    std::stable_sort(found.begin(), found.end(), [](const Event& a, const Event& b) { return a.start < b.start; });
    return EventsRead{std::move(found), filesNotRead_};
}

void MemoryEventStore::setAuthorizationStatus(AuthorizationStatus status) {
    const std::lock_guard lock(mutex_);
    status_ = status;
}

void MemoryEventStore::setRequestError(std::optional<QString> error) {
    const std::lock_guard lock(mutex_);
    requestError_ = std::move(error);
}

void MemoryEventStore::setEvents(std::vector<Event> events) {
    const std::lock_guard lock(mutex_);
    events_ = std::move(events);
}

void MemoryEventStore::addEvent(Event event) {
    const std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

void MemoryEventStore::setReadable(bool readable) {
    const std::lock_guard lock(mutex_);
    readable_ = readable;
}

void MemoryEventStore::setFilesNotRead(int files) {
    const std::lock_guard lock(mutex_);
    filesNotRead_ = files;
}

int MemoryEventStore::readCount() const {
    const std::lock_guard lock(mutex_);
    return readCount_;
}

} // namespace platform::calendar
