#pragma once

#include "platform/clock/Scheduler.h"
#include "platform/notifications/NotificationCenter.h"

#include <QMap>
#include <QTimeZone>

#include <mutex>

namespace platform::notifications {

// The calendar-triggered requests of a centre that has no scheduling of its own. Each fires once
// on the main queue when the wall clock reaches its local date; the clock is looked at again at
// least hourly, so a clock change or a sleep never leaves a request waiting on a stale timer.
class PendingRequests {
public:
    using Fire = std::function<void(const Request&)>;

    PendingRequests(Scheduler& scheduler, QTimeZone timeZone, Fire fire);
    ~PendingRequests();
    PendingRequests(const PendingRequests&) = delete;
    PendingRequests& operator=(const PendingRequests&) = delete;

    // Keeps `request` (its trigger must be set), replacing one with the same identifier.
    void add(const Request& request);
    void remove(const QStringList& identifiers);
    QList<Request> list() const;

private:
    struct Entry {
        Request request;
        WallTime due;
        bool canFire = false; // false when the date already lay in the past when added
    };

    void rearm();
    void fireDue();

    Scheduler& scheduler_;
    const QTimeZone timeZone_;
    const Fire fire_;
    mutable std::mutex mutex_;
    QMap<QString, Entry> entries_;
    WorkItem check_;
};

} // namespace platform::notifications
