/*
 * Takes a notice from its composed form through the gates and the cooldown per id to one of two
 * exits: the relay target, or this process's own notification centre. Both exits record a
 * last-sent stamp under the notice id, and the cooldown and the interval gate read that same
 * table. The calibration reminder takes neither gates nor cooldown and goes to the centre as a
 * request with a calendar trigger. The stamps and the relay target each have their own mutex,
 * while the flags and the preferences pointer are atomic.
 */
#include "core/services/NotificationManager.h"
#include "core/services/NoticeDelivery.h"

#include <QDateTime>
#include <QUuid>

using namespace platform;
using namespace platform::notifications;

NotificationManager& NotificationManager::shared() {
    // Lives for the process: notices may be raised until the very end.
    static NotificationManager* const manager =
        new NotificationManager(NotificationCenter::current(), Scheduler::shared());
    return *manager;
}

NotificationManager::NotificationManager(NotificationCenter& center, Scheduler& scheduler, QTimeZone timeZone,
                                         bool requestAuthorizationNow)
    : center_(center), scheduler_(scheduler), timeZone_(std::move(timeZone)),
      alive_(std::make_shared<NotificationManager*>(this)) {
    // alive_ is already set at this point, as requestAuthorization() needs: its completion holds a
    // weak reference to it.
    if (requestAuthorizationNow)
        requestAuthorization();
}

NotificationManager::~NotificationManager() = default;

// Only the address is kept, so `preferences` must outlive its use here. Dates already written to
// the earlier store are not carried over.
void NotificationManager::usePreferences(Preferences& preferences) {
    preferences_.store(&preferences);
}

Preferences& NotificationManager::preferences() const {
    return *preferences_.load();
}

// Hands out a shared copy, so a caller can go on using the target after the lock is released, even
// if another thread replaces it meanwhile.
std::shared_ptr<NoticeRelayTarget> NotificationManager::xpcNotificationTarget() const {
    std::lock_guard guard(targetMutex_);
    return xpcNotificationTarget_;
}

void NotificationManager::setXpcNotificationTarget(std::shared_ptr<NoticeRelayTarget> target) {
    std::lock_guard guard(targetMutex_);
    xpcNotificationTarget_ = std::move(target);
}

std::optional<MonotonicTime> NotificationManager::lastSent(const QString& id) const {
    std::shared_lock guard(stampsMutex_);
    const auto it = lastSentTimestamps_.constFind(id);
    if (it == lastSentTimestamps_.constEnd())
        return std::nullopt;
    return *it;
}

void NotificationManager::setLastSent(MonotonicTime time, const QString& id) {
    std::unique_lock guard(stampsMutex_);
    lastSentTimestamps_.insert(id, time);
}

bool NotificationManager::sentWithin(const QString& id, Duration interval) const {
    const std::optional<MonotonicTime> stamp = lastSent(id);
    // The bound is exclusive: with 900 s, a stamp 899 s old still blocks and one exactly 900 s old
    // no longer does. An id without a stamp does not block. Monotonic time keeps changes of the
    // wall clock out of the sum.
    return stamp && scheduler_.monotonicNow() - *stamp < interval;
}

bool NotificationManager::relayTargetCanPost() const {
    const auto target = xpcNotificationTarget();
    return target && target->postsNotices();
}

// isAuthorized() stays false until the centre has answered, so before that only a relay client
// opens this gate.
bool NotificationManager::mayDeliverGatedNotice() const {
    return relayTargetCanPost() || isAuthorized();
}

void NotificationManager::requestAuthorization() {
    std::weak_ptr<NotificationManager*> weak = alive_;
    center_.requestAuthorization([this, weak](bool granted, const QString& error) {
        // The completion tests the weak reference before it touches `this`, since alive_ goes away
        // with the manager.
        if (weak.expired())
            return;
        isAuthorized_.store(granted);
        if (!error.isEmpty())
            log_.error(QStringLiteral("Notification authorization error: %1").arg(error));
    });
}

void NotificationManager::send(const Notice& notice) {
    // A notice that composes to nothing ends here and leaves neither a stamp nor a stored date.
    if (const std::optional<NoticeDelivery> delivery = composeNotice(notice))
        deliver(*delivery);
}

void NotificationManager::deliver(const NoticeDelivery& delivery) {
    const NoticeGates& gates = delivery.gates;
    if (gates.lowBatteryAlert && !lowBatteryAlertsEnabled())
        return;
    if (gates.needsViewer && !mayDeliverGatedNotice())
        return;
    // Reads the same stamps as the cooldown, so an interval of 900 s or less would hold back
    // nothing that the cooldown does not.
    if (gates.interval && sentWithin(delivery.id, *gates.interval))
        return;
    if (gates.window || gates.storedOnce) {
        const WallTime now = scheduler_.wallNow();
        if (const std::optional<NoticeWindow>& window = gates.window) {
            const QDateTime local = QDateTime::fromMSecsSinceEpoch(
                std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count(), timeZone_);
            const int hour = local.time().hour();
            // Both hours count in full: firstHour 9 and lastHour 10 let 09:00 to 10:59 through. A
            // window cannot wrap past midnight, since a firstHour above lastHour matches no hour.
            if (local.date().dayOfWeek() != window->day || hour < window->firstHour || hour > window->lastHour)
                return;
        }
        // Stands after the gates that only read, because passing it writes the date. Tested
        // earlier, a notice that its window then stopped would already have used up its period.
        if (const std::optional<NoticeStoredOnce>& once = gates.storedOnce) {
            Preferences& stored = preferences();
            if (const auto last = stored.dateValue(once->key); last && now - *last < once->period)
                return;
            stored.setDate(once->key, now);
        }
    }
    // composeBody, where set, wins over body. It runs here, ahead of the cooldown test in
    // sendNotification().
    sendNotification(delivery.id, delivery.title, delivery.composeBody ? delivery.composeBody() : delivery.body,
                     delivery.priority, delivery.category);
}

void NotificationManager::sendNotification(const QString& id, const QString& title, const QString& body,
                                           NoticePriority priority, const QString& category) {
    if (sentWithin(id, cooldownPeriod))
        return;

    // One copy of the target serves both the question and the post, so a client swapped in between
    // cannot receive a notice that only the old one said it could post.
    if (const auto target = xpcNotificationTarget(); target && target->postsNotices()) {
        // One-way: once handed to the client the notice counts as delivered.
        target->postNotice(id, title, body, category, priority == NoticePriority::timeSensitive ? 1 : 0);
        setLastSent(scheduler_.monotonicNow(), id);
        return;
    }
    // No client, or one that cannot post: show it from this process rather than lose it.
    postLocally(id, title, body, priority, category);
}

void NotificationManager::postLocally(const QString& id, const QString& title, const QString& body,
                                      NoticePriority priority, const QString& category) {
    Request request;
    // The fresh UUID gives two notices of the same id different request identifiers. The stamp
    // below still goes under the plain id, which is what the cooldown looks up.
    request.identifier = id + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    request.content.title = title;
    request.content.body = body;
    request.content.defaultSound = true;
    request.content.level =
        priority == NoticePriority::timeSensitive ? InterruptionLevel::TimeSensitive : InterruptionLevel::Passive;
    request.content.categoryIdentifier = category;

    std::weak_ptr<NotificationManager*> weak = alive_;
    center_.add(request, [this, weak, id](const QString& error) {
        if (weak.expired())
            return;
        if (!error.isEmpty()) {
            // No stamp: the next call for this id tries again.
            log_.error(QStringLiteral("Failed to send notification '%1': %2").arg(id, error));
            return;
        }
        setLastSent(scheduler_.monotonicNow(), id);
    });
}

void NotificationManager::scheduleCalibrationReminder(WallTime lastCalibration) {
    const QDateTime last = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(lastCalibration.time_since_epoch()).count(), timeZone_);
    // Month arithmetic clamps to the last day of a shorter month (31 December -> end of February).
    QDateTime due = last.addMonths(2);
    if (!due.isValid())
        due = last;

    Request request;
    request.identifier = calibrationReminderIdentifier;
    request.content.title = QStringLiteral("Time to Calibrate Your Battery");
    request.content.body = QStringLiteral("It has been 2 months since your last BMS calibration. Run a calibration "
                                          "cycle to keep health readings accurate.");
    request.content.defaultSound = true;
    request.content.level = InterruptionLevel::TimeSensitive;
    request.content.categoryIdentifier = categoryCalibration;
    // The trigger goes down to the minute, in timeZone_: a calibration on 31 December at 14:30:45
    // gives a reminder at 14:30 on the last day of February.
    request.trigger = CalendarTrigger{due.date().year(), due.date().month(), due.date().day(), due.time().hour(),
                                      due.time().minute()};

    // The fixed identifier is how a later call finds the old reminder. Removal has to come before
    // the add, or it would take the new request away as well.
    center_.removePendingRequests({calibrationReminderIdentifier});
    std::weak_ptr<NotificationManager*> weak = alive_;
    center_.add(request, [this, weak](const QString& error) {
        if (!weak.expired() && !error.isEmpty())
            log_.error(QStringLiteral("Failed to schedule calibration reminder: %1").arg(error));
    });
}

void NotificationManager::cancelCalibrationReminder() {
    center_.removePendingRequests({calibrationReminderIdentifier});
}
