/*
 * Matches the user's custom trigger rules against upcoming calendar events and hands the first
 * matching rule's charge limit to a callback. Control starts with an access request or a resume at
 * launch; both lead to the repeating timer, whose ticks run the detection. The rule list is shared
 * by detection, preview, export and the editing methods, and its order is the priority. Adding,
 * updating or removing a rule saves the list first and detects afterwards, so the published limit
 * follows the edit. The calendar store is asked for access on a separate serial queue, and the
 * answer is handled back on the main queue.
 */
#include "core/model/CalendarContextManager.h"

#include "core/contract/StoredRecordList.h"

#include <QPointer>

#include <algorithm>
#include <chrono>

using platform::WallTime;
using platform::calendar::AuthorizationStatus;
using platform::calendar::Event;

namespace {

WallTime hoursAfter(WallTime start, qint64 hours) {
    return start + std::chrono::hours(hours);
}

// The text a trigger looks at: the title and the location.
QString triggerText(const Event& event) {
    // A missing title or location counts as empty text. The space keeps the last word of the title
    // apart from the first word of the location: "Flight" and "Oslo" give "Flight Oslo", and an
    // event without a title gives " Oslo".
    return event.title.value_or(QString()) + u' ' + event.location.value_or(QString());
}

} // namespace

CalendarContextManager::CalendarContextManager(platform::Scheduler& scheduler,
                                               std::shared_ptr<platform::Preferences> preferences,
                                               std::shared_ptr<platform::calendar::EventStore> store,
                                               OverridePublisher publishOverride, QObject* parent)
    : QObject(parent), scheduler_(scheduler), preferences_(std::move(preferences)), store_(std::move(store)),
      publishOverride_(std::move(publishOverride)),
      accessQueue_(scheduler_.makeSerialQueue(QStringLiteral("app.brenmoralix.calendar"))) {
    // Reads through preferences_, because the parameter of nearly the same name has been moved
    // from by now. A built-in rule found in the stored list is dropped, so that triggerRules_
    // holds custom rules alone.
    for (CalendarTriggerRule& rule :
         contract::loadStoredRecords<CalendarTriggerRule>(*preferences_, kTriggerRulesKey, logger_))
        if (!rule.isBuiltIn)
            triggerRules_.push_back(std::move(rule));
}

CalendarContextManager::~CalendarContextManager() {
    // The timer's callback also holds a QPointer, so a tick that still arrives after this finds no
    // manager and does nothing.
    detectionTimer_.cancel();
}

void CalendarContextManager::checkQueue() const {
    // Q_ASSERT_X is compiled out when Qt's assertions are disabled, so this catches a wrong caller
    // in debug builds but does not stop one in a release.
    Q_ASSERT_X(scheduler_.isMainQueue(), "CalendarContextManager", "used off the main queue");
}

std::vector<CalendarTriggerRule> CalendarContextManager::detectableRules() const {
    // Returns copies in list order. Callers rely on that order, because the first matching rule
    // wins.
    std::vector<CalendarTriggerRule> rules;
    for (const CalendarTriggerRule& rule : triggerRules_)
        if (rule.isEnabled && !rule.isBuiltIn)
            rules.push_back(rule);
    return rules;
}

AuthorizationStatus CalendarContextManager::authorizationStatus() const {
    return store_->authorizationStatus();
}

void CalendarContextManager::requestAccess(std::function<void(bool)> done) {
    checkQueue();
    // The request runs on the access queue, so that waiting for the answer does not hold up the
    // main queue. The manager may be destroyed meanwhile: the shared pointer keeps the store
    // alive, and the QPointer is merely carried along here and tested back on the main queue.
    accessQueue_->async([store = store_, scheduler = &scheduler_, self = QPointer<CalendarContextManager>(this),
                         done = std::move(done)] {
        const platform::calendar::AccessAnswer answer = store->requestFullAccess();
        scheduler->post([self, answer, done] {
            // When the manager is gone, `done` is not called either.
            if (!self)
                return;
            // A failed request is not an answer: calendarAccessGranted_ keeps its former value and
            // no signal is sent, though `done` still receives false.
            if (answer.error) {
                self->logger_.error(QStringLiteral("CalendarContext: access request failed — %1").arg(*answer.error));
            } else {
                self->calendarAccessGranted_ = answer.granted;
                emit self->calendarAccessGrantedChanged();
                if (answer.granted) {
                    self->logger_.info(QStringLiteral("CalendarContext: access granted"));
                    self->startPeriodicDetection();
                } else {
                    self->logger_.error(QStringLiteral("CalendarContext: access denied by user"));
                }
            }
            if (done)
                done(answer.granted && !answer.error);
        });
    });
}

void CalendarContextManager::resumeDetectionIfAuthorized() {
    checkQueue();
    // Asks the store for the current status and never prompts, so a launch without full access
    // changes nothing and sends no signal.
    if (authorizationStatus() != AuthorizationStatus::fullAccess)
        return;
    calendarAccessGranted_ = true;
    emit calendarAccessGrantedChanged();
    startPeriodicDetection();
}

bool CalendarContextManager::checkNow(const QSet<QString>& claimedEventIDs) {
    checkQueue();
    // False has several meanings: no access, an unreadable calendar, or no match. In the first two
    // the active rule and the published limit stay as they were; after a check without a match
    // both are cleared.
    if (authorizationStatus() != AuthorizationStatus::fullAccess)
        return false;
    const WallTime now = scheduler_.wallNow();
    const std::vector<CalendarTriggerRule> rules = detectableRules();
    std::optional<CalendarTriggerRule> found;
    if (!rules.empty()) {
        // One read covers the widest look-ahead, and the loop below narrows it for the individual
        // rule. With rules of 24 and 72 hours the read spans 72 hours; an event 48 hours away is
        // passed over for the first rule and can match the second. The enclosing test for an empty
        // list matters, since max_element would return end() and must not be dereferenced then.
        const qint64 furthest = std::max_element(rules.begin(), rules.end(), [](const auto& a, const auto& b) {
                                    return a.lookAheadHours < b.lookAheadHours;
                                })->lookAheadHours;
        const std::optional<platform::calendar::EventsRead> read = store_->events(now, hoursAfter(now, furthest));
        // A calendar that cannot be read says nothing about travel: what was detected stays.
        if (!read)
            return false;
        for (const CalendarTriggerRule& rule : rules) {
            const WallTime horizon = hoursAfter(now, rule.lookAheadHours);
            // Rules are the outer loop, so list order decides before event order: an earlier rule
            // wins even if a later rule matches a sooner event. An event starting exactly at the
            // horizon still counts.
            for (const Event& event : read->events)
                if (!(horizon < event.start) &&
                    !claimedEventIDs.contains(platform::calendar::stableIdentifier(event)) &&
                    rule.matches(triggerText(event))) {
                    found = rule;
                    break;
                }
            // The break above leaves just the event loop; this one keeps a lower rule from
            // replacing the match.
            if (found)
                break;
        }
    }
    // Also reached with no enabled rule, where `found` is empty, so disabling or removing the last
    // rule withdraws its limit.
    activeCalendarRule_ = found;
    emit activeCalendarRuleChanged();
    if (publishOverride_)
        publishOverride_(found ? std::optional<double>(static_cast<double>(found->chargeLimit)) : std::nullopt);
    if (found)
        logger_.info(QStringLiteral("CalendarContext: custom rule \"%1\" active — %2% limit.")
                         .arg(found->name)
                         .arg(found->chargeLimit));
    return found.has_value();
}

void CalendarContextManager::startPeriodicDetection() {
    checkQueue();
    // Cancelling first keeps a repeated start, such as a second granted request, from leaving two
    // timers running.
    detectionTimer_.cancel();
    detectionTimer_ = scheduler_.repeating(kDetectionInterval, [self = QPointer<CalendarContextManager>(this)] {
        if (self)
            self->checkNow();
    });
    // Detects at once instead of leaving the first result to a timer tick.
    checkNow();
}

void CalendarContextManager::stopPeriodicDetection() {
    checkQueue();
    detectionTimer_.cancel();
    // The empty item makes isDetecting() false. The rule and the override are then withdrawn,
    // since no further tick would do it.
    detectionTimer_ = {};
    activeCalendarRule_.reset();
    emit activeCalendarRuleChanged();
    if (publishOverride_)
        publishOverride_(std::nullopt);
}

std::optional<TravelHarvest> CalendarContextManager::harvestCandidates(int hours) const {
    return harvestTravelCandidates(*store_, scheduler_.wallNow(), hours);
}

std::vector<CalendarContextManager::UpcomingMatch> CalendarContextManager::scanUpcomingMatches(int hours) const {
    std::vector<UpcomingMatch> matches;
    const WallTime now = scheduler_.wallNow();
    // Two windows apply: `hours` bounds the read and the rule's own look-ahead bounds its matches.
    // Scanning 168 hours with a 24-hour rule does not list an event 48 hours away.
    const std::optional<platform::calendar::EventsRead> read = store_->events(now, hoursAfter(now, hours));
    if (!read)
        return matches;
    // Identifiers of events already listed. A later rule matching the same event is skipped, so
    // the event appears under the rule with the higher priority.
    QSet<QString> listed;
    for (const CalendarTriggerRule& rule : detectableRules()) {
        const WallTime horizon = hoursAfter(now, rule.lookAheadHours);
        for (const Event& event : read->events) {
            const QString key = platform::calendar::stableIdentifier(event);
            if (horizon < event.start || listed.contains(key) || !rule.matches(triggerText(event)))
                continue;
            matches.push_back({rule, event.title.value_or(QStringLiteral("Event")), event.start});
            listed.insert(key);
        }
    }
    // Matches were gathered rule by rule, hence the sort. Being stable, it leaves events with
    // equal starts in rule order.
    std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    return matches;
}

bool CalendarContextManager::addTriggerRule(const CalendarTriggerRule& rule) {
    checkQueue();
    // problem() returns an empty text for an acceptable rule.
    if (rule.isBuiltIn || !rule.problem().isEmpty()) {
        logger_.error(
            QStringLiteral("Trigger rule \"%1\" not added: %2")
                .arg(rule.name, rule.isBuiltIn ? QStringLiteral("built-in rules are fixed") : rule.problem()));
        return false;
    }
    triggerRules_.push_back(rule);
    saveTriggerRules();
    checkNow();
    return true;
}

bool CalendarContextManager::updateTriggerRule(const CalendarTriggerRule& rule) {
    checkQueue();
    const auto found =
        std::find_if(triggerRules_.begin(), triggerRules_.end(), [&](const auto& r) { return r.id == rule.id; });
    // Unlike adding, a refusal here is not logged. An accepted rule is written over the old one in
    // its place, so its priority does not change.
    if (found == triggerRules_.end() || rule.isBuiltIn || !rule.problem().isEmpty())
        return false;
    *found = rule;
    saveTriggerRules();
    checkNow();
    return true;
}

void CalendarContextManager::removeTriggerRules(const std::set<std::size_t>& positions) {
    checkQueue();
    // Positions refer to the list before the removal, so the remainder is copied instead of
    // erasing step by step, which would shift later positions. Removing {0, 2} from A, B, C, D
    // leaves B, D.
    std::vector<CalendarTriggerRule> kept;
    for (std::size_t index = 0; index < triggerRules_.size(); ++index)
        if (!positions.count(index))
            kept.push_back(triggerRules_[index]);
    triggerRules_ = std::move(kept);
    saveTriggerRules();
    checkNow();
}

QString CalendarContextManager::exportCustomRulesJSON() const {
    const auto encoded = contract::json::encodeArray(triggerRules_);
    return encoded ? QString::fromUtf8(*encoded) : QStringLiteral("[]");
}

bool CalendarContextManager::importRulesFromJSON(const QString& text) {
    checkQueue();
    // Checked before decoding, so an oversized text is never parsed.
    if (text.size() > kMaximumImportBytes) {
        logger_.error(
            QStringLiteral("Trigger rules not imported: %1 characters, more than the rules may hold").arg(text.size()));
        return false;
    }
    QString error;
    // An element that cannot be decoded is reported through the callback and the rest go on; an
    // empty result means the text as a whole failed.
    const auto incoming = contract::json::decodeArrayKeepingGood<CalendarTriggerRule>(
        text.toUtf8(),
        [&](qsizetype index, const QString& reason) {
            logger_.error(QStringLiteral("Imported trigger rule %1 left out: %2").arg(index).arg(reason));
        },
        &error);
    if (!incoming) {
        logger_.error(QStringLiteral("Trigger rules not imported: %1").arg(error));
        return false;
    }
    int leftOut = 0;
    for (const CalendarTriggerRule& rule : *incoming) {
        if (rule.isBuiltIn)
            continue;
        const std::optional<QByteArray> encoded = contract::json::encode(rule);
        // The size is measured on the rule encoded anew, not on its passage in the incoming text,
        // so spacing there does not count.
        if (!encoded || encoded->size() > kMaximumRuleBytes) {
            ++leftOut;
            continue;
        }
        // The id search comes before the count limit, so a full list still accepts replacements.
        // With 63 rules and two new ones arriving, the first becomes the 64th and the second is
        // counted as left out. When an id occurs twice in the text, the later element wins.
        const auto found =
            std::find_if(triggerRules_.begin(), triggerRules_.end(), [&](const auto& r) { return r.id == rule.id; });
        if (found != triggerRules_.end())
            *found = rule;
        else if (int(triggerRules_.size()) < kMaximumTriggerRules)
            triggerRules_.push_back(rule);
        else
            ++leftOut;
    }
    if (leftOut > 0)
        logger_.error(QStringLiteral("%1 imported trigger rule(s) left out: larger than %2 bytes, or past %3 rules")
                          .arg(leftOut)
                          .arg(kMaximumRuleBytes)
                          .arg(kMaximumTriggerRules));
    saveTriggerRules();
    // True means that the text was read, even if no rule in it was taken.
    return true;
}

void CalendarContextManager::saveTriggerRules() {
    // Listeners hear of the change before it is stored. A failed write is logged and the list in
    // memory stays in use.
    emit triggerRulesChanged();
    if (!contract::saveStoredRecords(*preferences_, kTriggerRulesKey, triggerRules_))
        logger_.error(QStringLiteral("The calendar trigger rules could not be stored"));
}
