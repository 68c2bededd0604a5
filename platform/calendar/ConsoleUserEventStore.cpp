#include "platform/calendar/ConsoleUserEventStore.h"

#include "platform/paths/Paths.h"
#include "platform/process/UserIdentity.h"

namespace platform::calendar {

ConsoleUserEventStore::ConsoleUserEventStore(std::shared_ptr<power::ConsoleUser> consoleUser, Scheduler& scheduler)
    : consoleUser_(std::move(consoleUser)), scheduler_(scheduler) {}

std::shared_ptr<ICalendarFolderStore> ConsoleUserEventStore::current() const {
    const std::optional<QString> user = consoleUser_ ? consoleUser_->consoleUser() : std::nullopt;
    QString home;
    if (user && !paths::root().isEmpty())
        home = paths::homeDir(paths::Domain::User); // the one simulated user
    else if (const std::optional<UserIdentity> identity = user ? UserIdentity::forName(*user) : std::nullopt)
        home = identity->home;
    const std::lock_guard lock(mutex_);
    if (home.isEmpty()) {
        home_.clear();
        store_.reset();
        return nullptr;
    }
    if (!store_ || home_ != home) {
        home_ = home;
        store_ = std::make_shared<ICalendarFolderStore>(CalendarLocation::forUserHome(home_),
                                                        QTimeZone::systemTimeZone(), scheduler_);
    }
    return store_;
}

AuthorizationStatus ConsoleUserEventStore::authorizationStatus() const {
    const auto store = current();
    return store ? store->authorizationStatus() : AuthorizationStatus::notDetermined;
}

AccessAnswer ConsoleUserEventStore::requestFullAccess() {
    const auto store = current();
    if (!store)
        return {false, QStringLiteral("Nobody is logged in at the console.")};
    return store->requestFullAccess();
}

std::optional<std::vector<Event>> ConsoleUserEventStore::events(WallTime from, WallTime to) const {
    const auto store = current();
    return store ? store->events(from, to) : std::nullopt;
}

} // namespace platform::calendar
