/*
 * Finds the schedule rule for the current local hour and drives the target's charge limit from it,
 * giving the earlier limit back afterwards. An evaluation resolves the rule at once and applies it
 * in a posted call, where a calendar override takes precedence. The active rule, the override flag
 * and the saved limit together tell whether a run of automation is beginning, continuing or
 * ending. Evaluation does nothing until it has been started, so the target should be set before
 * that for the first result to reach it. Edits to the rules are stored separately, gathered into
 * one deferred write.
 */
#include "core/model/ChargeScheduleManager.h"

#include "core/contract/StoredRecordList.h"

#include <QDateTime>
#include <QPointer>

#include <algorithm>
#include <chrono>

ChargeScheduleManager::ChargeScheduleManager(platform::Scheduler& scheduler,
                                             std::shared_ptr<platform::Preferences> preferences,
                                             std::optional<QTimeZone> fixedZone, QObject* parent)
    : QObject(parent), scheduler_(scheduler), preferences_(std::move(preferences)), fixedZone_(std::move(fixedZone)) {
    load();
}

ChargeScheduleManager::~ChargeScheduleManager() {
    evaluationTimer_.cancel();
    // A posted save would find its QPointer empty once the manager is gone, so a pending write has
    // to happen here, while the members still exist.
    saveNow();
}

void ChargeScheduleManager::checkQueue() const {
    Q_ASSERT_X(scheduler_.isMainQueue(), "ChargeScheduleManager", "used off the main queue");
}

void ChargeScheduleManager::setCalendarOverrideLimit(std::optional<double> limit) {
    checkQueue();
    // Compared before the assignment. The signal below goes out even for an equal limit, but an
    // equal limit does not cause another evaluation.
    const bool changed = limit != calendarOverrideLimit_;
    calendarOverrideLimit_ = limit;
    emit calendarOverrideLimitChanged();
    updateEvaluationTimer();
    // A trigger that begins or ends (saved, edited, deleted, or a change in the calendar) is in force
    // at once: up to a minute later, the trigger showed as holding a limit the model did not hold yet.
    if (changed && evaluating_)
        evaluate();
}

void ChargeScheduleManager::setTarget(std::weak_ptr<ScheduleTarget> target) {
    target_ = std::move(target);
}

void ChargeScheduleManager::startEvaluating() {
    checkQueue();
    // Must precede the two calls below, which both do nothing useful while this is false.
    evaluating_ = true;
    // Clearing the old timer makes updateEvaluationTimer() create a new one, so that a restart
    // counts its 60 s from now.
    evaluationTimer_.cancel();
    evaluationTimer_ = {};
    updateEvaluationTimer();
    evaluate();
}

void ChargeScheduleManager::updateEvaluationTimer() {
    const bool anyEnabled = std::any_of(rules_.begin(), rules_.end(), [](const auto& rule) { return rule.isEnabled; });
    // The last two conditions keep the timer alive after the last rule is disabled or the override
    // is withdrawn, until an evaluation has ended the run and returned the limit.
    const bool needed = evaluating_ && (anyEnabled || calendarOverrideLimit_ || activeRule_ || overrideWasApplied_);
    // A valid item stands for a running timer, which is why each cancel in the methods that go on
    // using it is followed by assigning an empty item. Returning here when nothing changes also
    // keeps frequent calls from restarting the 60 s.
    if (needed == evaluationTimer_.isValid())
        return;
    if (!needed) {
        evaluationTimer_.cancel();
        evaluationTimer_ = {};
        return;
    }
    evaluationTimer_ = scheduler_.repeating(kEvaluationInterval, [self = QPointer<ChargeScheduleManager>(this)] {
        if (self)
            self->evaluate();
    });
}

void ChargeScheduleManager::stopEvaluating() {
    checkQueue();
    evaluating_ = false;
    evaluationTimer_.cancel();
    evaluationTimer_ = {};
    // The saved limit is deliberately not touched: if evaluation starts again and nothing holds,
    // that first evaluation gives it back.
    activeRule_.reset();
    emit activeRuleChanged();
}

void ChargeScheduleManager::evaluate() {
    // Before startEvaluating the limit a rule would give back at its end is not known yet.
    if (!evaluating_)
        return;
    // The rule is resolved now but applied in a later main queue call, so callers return before
    // the model's limit changes. The calendar override, by contrast, is read when the result is
    // applied.
    std::optional<ChargeScheduleRule> found = resolvedActiveRule(scheduler_.wallNow());
    scheduler_.post([self = QPointer<ChargeScheduleManager>(this), found = std::move(found)] {
        if (self)
            self->apply(found);
    });
}

std::optional<ChargeScheduleRule> ChargeScheduleManager::resolvedActiveRule(platform::WallTime date) const {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    // The system's zone is asked each time: the machine's zone changes when its user travels.
    const QDateTime local =
        QDateTime::fromMSecsSinceEpoch(milliseconds, fixedZone_ ? *fixedZone_ : QTimeZone::systemTimeZone());
    // Monday gives 1 % 7 + 1 = 2, Saturday 6 % 7 + 1 = 7, and Sunday 7 % 7 + 1 = 1.
    const int weekday = local.date().dayOfWeek() % 7 + 1; // Qt counts from Monday = 1, we from Sunday = 1
    // Rules work in whole hours; 22:59 is looked up as hour 22.
    const int hour = local.time().hour();
    // When several rules hold at the same hour, the one earliest in the list wins.
    for (const ChargeScheduleRule& rule : rules_)
        if (rule.isActiveAt(weekday, hour))
            return rule;
    return std::nullopt;
}

void ChargeScheduleManager::apply(const std::optional<ChargeScheduleRule>& found) {
    checkQueue();
    // Kept apart from applyResult() because that method returns early in several places, and the
    // timer has to be reconsidered after each of them.
    applyResult(found);
    updateEvaluationTimer();
}

void ChargeScheduleManager::applyResult(const std::optional<ChargeScheduleRule>& found) {
    // Read before activeRule_ is overwritten; below it tells a rule that begins from one that
    // continues.
    const bool ruleWasActive = activeRule_.has_value();
    activeRule_ = found;
    emit activeRuleChanged();

    const std::shared_ptr<ScheduleTarget> target = target_.lock();
    // Without a target the active rule is still reported, but no limit is saved or written.
    if (!target)
        return;

    if (calendarOverrideLimit_) {
        // An override that starts a run keeps the limit to return to, as a rule does.
        if (!overrideWasApplied_ && !ruleWasActive && !savedChargeLimit_)
            setSavedChargeLimit(target->customChargeLimit());
        overrideWasApplied_ = true;
        // Writing on a difference alone spares the model's change handling on ticks where the
        // limit already holds. A limit changed by hand during the run is put back at the next
        // evaluation.
        if (target->customChargeLimit() != *calendarOverrideLimit_)
            target->setCustomChargeLimit(*calendarOverrideLimit_);
        return;
    }
    // Reads the flag and clears it in one step. When an override gives way to a rule, the run goes
    // on: if the user had 80 and the override set 100, the saved limit must remain 80 and not
    // become 100.
    const bool overrideEnded = std::exchange(overrideWasApplied_, false);

    // The run is over. With a user limit of 80 and a rule of 60, the start saved 80 and wrote 60;
    // here 80 is written back and then forgotten. Later ticks find nothing saved and leave the
    // limit to the user.
    if (!found) {
        // Also a limit saved by a run that an earlier start of the program did not see end.
        if (savedChargeLimit_)
            target->setCustomChargeLimit(*savedChargeLimit_);
        setSavedChargeLimit(std::nullopt);
        return;
    }
    // A limit saved already belongs to a run still going on (maybe since before a restart), whose
    // limit the model holds now.
    if (!ruleWasActive && !overrideEnded && !savedChargeLimit_)
        setSavedChargeLimit(target->customChargeLimit());
    const double limit = static_cast<double>(found->chargeLimit);
    if (target->customChargeLimit() != limit)
        target->setCustomChargeLimit(limit);
    // A discharge starts on the change from no rule to a rule, not on later ticks, so one that the
    // user stops is not started again a minute later. A direct change from one rule to another
    // does not start one either.
    if (!ruleWasActive && found->dischargeTarget && !target->isDischargeActive()) {
        // A target of 10 becomes 20. The comparison is strict, so a charge of exactly 20 starts
        // nothing.
        const double clamped =
            std::clamp(static_cast<double>(*found->dischargeTarget), kMinimumDischargeTarget, kMaximumDischargeTarget);
        if (target->percentage() > clamped)
            target->startDischarge(clamped);
    }
}

std::vector<ChargeScheduleManager::RulePair> ChargeScheduleManager::conflictingRulePairs() const {
    // The pointers refer into rules_, which stays unchanged for the whole call; the returned pairs
    // are copies.
    std::vector<const ChargeScheduleRule*> enabled;
    std::vector<ChargeScheduleRule::WeekHours> hours;
    for (const ChargeScheduleRule& rule : rules_)
        if (rule.isEnabled) {
            enabled.push_back(&rule);
            hours.push_back(rule.weekHours());
        }
    std::vector<RulePair> pairs;
    for (std::size_t i = 0; i < enabled.size(); ++i)
        for (std::size_t j = i + 1; j < enabled.size(); ++j)
            if ((hours[i] & hours[j]).any())
                pairs.emplace_back(*enabled[i], *enabled[j]);
    return pairs;
}

std::vector<ChargeScheduleRule> ChargeScheduleManager::conflictsForRule(const ChargeScheduleRule& rule) const {
    std::vector<ChargeScheduleRule> conflicts;
    if (!rule.isEnabled)
        return conflicts;
    for (const ChargeScheduleRule& other : rules_)
        if (other.id != rule.id && other.isEnabled && other.overlaps(rule))
            conflicts.push_back(other);
    return conflicts;
}

bool ChargeScheduleManager::addRule(const ChargeScheduleRule& rule) {
    checkQueue();
    if (const QString problem = rule.problem(); !problem.isEmpty()) {
        logger_.error(QStringLiteral("Rule \"%1\" not added: %2").arg(rule.name, problem));
        return false;
    }
    // Appended last, so it yields to earlier rules that hold at the same hour.
    rules_.push_back(rule);
    emit rulesChanged();
    save();
    updateEvaluationTimer(); // the new rule takes effect at the timer's next tick
    return true;
}

bool ChargeScheduleManager::updateRule(const ChargeScheduleRule& rule) {
    checkQueue();
    const auto found = std::find_if(rules_.begin(), rules_.end(), [&](const auto& r) { return r.id == rule.id; });
    if (found == rules_.end())
        return false;
    // Checked before the assignment, so a refused rule leaves the old one in force. This refusal
    // is logged, whereas an unknown id is not.
    if (const QString problem = rule.problem(); !problem.isEmpty()) {
        logger_.error(QStringLiteral("Rule \"%1\" not changed: %2").arg(rule.name, problem));
        return false;
    }
    *found = rule;
    emit rulesChanged();
    save();
    evaluate();
    return true;
}

void ChargeScheduleManager::removeRules(const std::set<std::size_t>& positions) {
    checkQueue();
    std::vector<ChargeScheduleRule> kept;
    for (std::size_t index = 0; index < rules_.size(); ++index)
        if (!positions.count(index))
            kept.push_back(rules_[index]);
    rules_ = std::move(kept);
    emit rulesChanged();
    save();
    // Removing the active rule lets the next one take over or, if none holds, ends the run and
    // returns the user's limit.
    evaluate();
}

std::optional<QString> ChargeScheduleManager::rulesJSON() const {
    const auto encoded = contract::json::encodeArray(rules_);
    if (!encoded)
        return std::nullopt;
    return QString::fromUtf8(*encoded);
}

void ChargeScheduleManager::save() {
    // The first edit posts the write and later ones find the flag set. Since saveNow() reads
    // rules_ when it runs, ten rules added in a row give one write containing all ten.
    if (savePending_)
        return;
    savePending_ = true;
    scheduler_.post([self = QPointer<ChargeScheduleManager>(this)] {
        if (self)
            self->saveNow();
    });
}

void ChargeScheduleManager::saveNow() {
    if (!savePending_)
        return;
    // Cleared before the write, so a failed one is logged and not tried again until another edit
    // calls save().
    savePending_ = false;
    if (!contract::saveStoredRecords(*preferences_, kDefaultsKey, rules_))
        logger_.error(QStringLiteral("The schedule rules could not be stored"));
}

void ChargeScheduleManager::load() {
    rules_ = contract::loadStoredRecords<ChargeScheduleRule>(*preferences_, kDefaultsKey, logger_);
    // A value found here comes from a run whose end was not seen. It prevents a new run from
    // saving the automation's limit as the user's.
    savedChargeLimit_ = preferences_->doubleValue(kSavedChargeLimitKey);
}

void ChargeScheduleManager::setSavedChargeLimit(std::optional<double> limit) {
    // An idle evaluation passes nothing on every tick; this return avoids touching the preferences
    // each time.
    if (limit == savedChargeLimit_)
        return;
    savedChargeLimit_ = limit;
    // Stored immediately, unlike the rule list, because the value has to survive the program
    // quitting in the middle of a run.
    if (limit)
        preferences_->setDouble(kSavedChargeLimitKey, *limit);
    else
        preferences_->remove(kSavedChargeLimitKey);
}
