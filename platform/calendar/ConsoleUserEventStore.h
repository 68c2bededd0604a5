#pragma once

#include "platform/calendar/ICalendarFolderStore.h"
#include "platform/power/PowerLayers.h"

#include <memory>
#include <mutex>

namespace platform::calendar {

// The calendar of whoever is logged in at the console, for the service, which runs as root: the
// iCalendar folder of that user's home, followed from one login to the next. With nobody logged
// in there is no calendar to read.
class ConsoleUserEventStore final : public EventStore {
public:
    ConsoleUserEventStore(std::shared_ptr<power::ConsoleUser> consoleUser, Scheduler& scheduler = Scheduler::shared());

    AuthorizationStatus authorizationStatus() const override;
    AccessAnswer requestFullAccess() override;
    std::optional<std::vector<Event>> events(WallTime from, WallTime to) const override;

private:
    // The store of the current console user; none when nobody is logged in.
    std::shared_ptr<ICalendarFolderStore> current() const;

    std::shared_ptr<power::ConsoleUser> consoleUser_;
    Scheduler& scheduler_;
    mutable std::mutex mutex_;
    mutable QString home_;
    mutable std::shared_ptr<ICalendarFolderStore> store_;
};

} // namespace platform::calendar
