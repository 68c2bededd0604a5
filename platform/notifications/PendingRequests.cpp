/*
 * Keeps triggered requests by identifier and drives them with a single timer, check_. Every change
 * ends in rearm(), which aims the timer at the earliest due entry; fireDue() takes out what is
 * due, fires it and rearms.
 */
#include "platform/notifications/PendingRequests.h"

#include <QDateTime>

namespace platform::notifications {
namespace {

constexpr Duration kLongestWait = std::chrono::hours(1);

WallTime dueDate(const CalendarTrigger& trigger, const QTimeZone& zone) {
    const QDateTime local(QDate(trigger.year, trigger.month, trigger.day), QTime(trigger.hour, trigger.minute), zone);
    return WallTime(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
}

} // namespace

PendingRequests::PendingRequests(Scheduler& scheduler, QTimeZone timeZone, Fire fire)
    : scheduler_(scheduler), timeZone_(std::move(timeZone)), fire_(std::move(fire)) {}

PendingRequests::~PendingRequests() {
    check_.cancel();
}

void PendingRequests::add(const Request& request) {
    {
        std::lock_guard guard(mutex_);
        const WallTime due = dueDate(*request.trigger, timeZone_);
        // The comparison is strict: a 09:30 trigger added at 09:30:00 or later never fires, yet
        // stays listed until removed or replaced.
        entries_.insert(request.identifier, Entry{request, due, due > scheduler_.wallNow()});
    }
    rearm();
}

void PendingRequests::remove(const QStringList& identifiers) {
    {
        std::lock_guard guard(mutex_);
        for (const QString& identifier : identifiers)
            entries_.remove(identifier);
    }
    rearm();
}

QList<Request> PendingRequests::list() const {
    std::lock_guard guard(mutex_);
    QList<Request> requests;
    for (const Entry& entry : entries_)
        requests.append(entry.request);
    return requests;
}

void PendingRequests::rearm() {
    // Takes the mutex itself, so callers must have released it first.
    std::lock_guard guard(mutex_);
    check_.cancel();
    std::optional<WallTime> next;
    for (const Entry& entry : entries_) {
        if (entry.canFire && (!next || entry.due < *next))
            next = entry.due;
    }
    if (!next)
        return;
    // An entry due in 90 minutes is checked after 60, when nothing fires, and again after 30. An
    // overdue one gives a negative difference, raised to zero.
    const Duration wait = std::clamp<Duration>(*next - scheduler_.wallNow(), Duration::zero(), kLongestWait);
    check_ = scheduler_.postAfter(wait, [this] { fireDue(); });
}

void PendingRequests::fireDue() {
    QList<Request> due;
    {
        std::lock_guard guard(mutex_);
        const WallTime now = scheduler_.wallNow();
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->canFire && it->due <= now) {
                due.append(it->request);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Entries are already erased and the lock released, so each fires once and the callback may
    // add or remove requests.
    for (const Request& request : due)
        fire_(request);
    rearm();
}

} // namespace platform::notifications
