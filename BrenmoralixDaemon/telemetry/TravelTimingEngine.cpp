/*
 * Picks a travel event from calendar candidates, works backwards from its start to the time
 * charging must begin, and keeps the resulting plans in the preferences. A plan starts as active,
 * may become charging, and ends as completed, cancelled or stale when reconcile compares it with
 * the calendar. Final plans stay in the list for a while and are then pruned. The methods that
 * change plans must run on the main queue, and each stores the whole list afterwards.
 */
#include "BrenmoralixDaemon/telemetry/TravelTimingEngine.h"

#include "core/contract/CalendarTriggerRule.h"
#include "core/contract/ChargeDurationEstimator.h"
#include "core/contract/StoredRecordList.h"

#include <algorithm>

using Status = TravelChargePlan::PlanStatus;

namespace {

// The two states that reconcile may still change. In any other state a plan is final: it is not
// offered for charging, claims no event and waits to be pruned.
bool isLive(const TravelChargePlan& plan) {
    return plan.status == Status::active || plan.status == Status::charging;
}

bool looksLikeTravel(const TravelCandidate& candidate) {
    // The spaces keep the last word of one field apart from the first of the next: a title ending
    // in "Team" and the location "Gate 4" must not become "TeamGate 4".
    const QString text =
        candidate.title + u' ' + candidate.location.value_or(QString()) + u' ' + candidate.notes.value_or(QString());
    return std::any_of(TravelTimingEngine::travelKeywords().begin(), TravelTimingEngine::travelKeywords().end(),
                       [&](const QString& keyword) { return containsWholeWord(text, keyword); });
}

// How much the event says about the journey: a location and notes each count one.
int detailScore(const TravelCandidate& candidate) {
    return (candidate.location && !candidate.location->isEmpty() ? 1 : 0) +
           (candidate.notes && !candidate.notes->isEmpty() ? 1 : 0);
}

// buildPlan stores this value and reconcile compares it with a fresh one, so both have to go
// through this function with the same four fields.
QString fingerprint(const TravelCandidate& candidate) {
    return TravelChargePlan::computeFingerprint(candidate.title, candidate.location, candidate.notes,
                                                candidate.startDate);
}

} // namespace

const QStringList& TravelTimingEngine::travelKeywords() {
    static const QStringList keywords{
        QStringLiteral("flight"),     QStringLiteral("airport"),  QStringLiteral("travel"),
        QStringLiteral("trip"),       QStringLiteral("vacation"), QStringLiteral("holiday"),
        QStringLiteral("conference"), QStringLiteral("hotel"),    QStringLiteral("departure"),
        QStringLiteral("gate"),       QStringLiteral("terminal"), QStringLiteral("boarding")};
    return keywords;
}

// The stored plans are loaded while the members are being initialised, so preferences_ and logger_
// must be declared before plans_, and `preferences` must not be null.
TravelTimingEngine::TravelTimingEngine(platform::Scheduler& scheduler,
                                       std::shared_ptr<platform::Preferences> preferences)
    : scheduler_(scheduler), preferences_(std::move(preferences)),
      plans_(contract::loadStoredRecords<TravelChargePlan>(*preferences_, kPlansKey, logger_)) {}

void TravelTimingEngine::checkQueue() const {
    Q_ASSERT_X(scheduler_.isMainQueue(), "TravelTimingEngine", "used off the main queue");
}

void TravelTimingEngine::setPlans(std::vector<TravelChargePlan> plans) {
    checkQueue();
    plans_ = std::move(plans);
    savePlans();
}

std::optional<TravelChargePlan> TravelTimingEngine::activeChargePlan() const {
    const platform::WallTime now = scheduler_.wallNow();
    const TravelChargePlan* chosen = nullptr;
    // The window includes its start and excludes the departure: from 06:00 to 09:00 it is open at
    // 06:00 and closed at 09:00. Of two plans with the same departure, the one stored first wins.
    for (const TravelChargePlan& plan : plans_)
        if (isLive(plan) && !(now < plan.targetChargeStartDate) && now < plan.departureDate &&
            (!chosen || plan.departureDate < chosen->departureDate))
            chosen = &plan;
    return chosen ? std::optional<TravelChargePlan>(*chosen) : std::nullopt;
}

std::optional<TravelChargePlan> TravelTimingEngine::buildPlan(const std::vector<TravelCandidate>& candidates,
                                                              const TravelAutomationSettings& settings,
                                                              double currentSoC, qint64 timeToFull,
                                                              const std::vector<SlopePoint>& slopeData) {
    checkQueue();
    const platform::WallTime now = scheduler_.wallNow();
    const TravelCandidate* chosen = nullptr;
    // The most detailed event wins, not the earliest: one with a location and notes scores 2 and
    // beats a sooner one with a title alone. On equal scores the first candidate stays, so the
    // order of the list matters.
    for (const TravelCandidate& candidate : candidates)
        if (now < candidate.startDate && looksLikeTravel(candidate) &&
            (!chosen || detailScore(candidate) > detailScore(*chosen)))
            chosen = &candidate;
    if (!chosen)
        return std::nullopt;

    const qint64 minutes = ChargeDurationEstimator::estimateMinutes(currentSoC, 100, timeToFull, slopeData);
    // A charge of 90 minutes with a buffer of 120 and a cushion of 30 leads by 240 minutes, so a
    // 12:00 departure means starting at 08:00. If it is already 09:00, the start becomes now
    // instead of a time in the past.
    const qint64 leadMinutes = minutes + settings.airportBufferMinutes + settings.additionalCushionMinutes;
    const platform::WallTime chargeStart = std::max(chosen->startDate - std::chrono::minutes(leadMinutes), now);

    TravelChargePlan plan;
    plan.eventIdentifier = chosen->eventIdentifier;
    plan.eventTitle = chosen->title;
    plan.departureDate = chosen->startDate;
    plan.targetWakeDate = chargeStart;
    plan.targetChargeStartDate = chargeStart;
    plan.chargeDurationMinutes = minutes;
    plan.status = Status::active;
    plan.sourceFingerprint = fingerprint(*chosen);
    plan.createdAt = now;
    plan.reconciledAt = now;

    // Removes an earlier plan of the event in any state, so that the event is left with just the
    // new one.
    std::erase_if(plans_, [&](const TravelChargePlan& p) { return p.eventIdentifier == plan.eventIdentifier; });
    plans_.push_back(plan);
    savePlans();
    logger_.info(QStringLiteral("[TRAVEL] Plan built for \"%1\" — charge start: %2")
                     .arg(plan.eventTitle, contract::dates::toIso8601(chargeStart)));
    return plan;
}

void TravelTimingEngine::markCharging(const TravelChargePlan& plan) {
    checkQueue();
    // Matched by event alone; the other fields of `plan` are not compared, and the stored plan
    // changes nothing but its status.
    const auto found = std::find_if(plans_.begin(), plans_.end(),
                                    [&](const auto& p) { return p.eventIdentifier == plan.eventIdentifier; });
    if (found == plans_.end())
        return;
    found->status = Status::charging;
    savePlans();
}

// Settles each live plan against the harvest; final plans are passed over, so a cancelled or stale
// plan does not come back to life here.
void TravelTimingEngine::reconcile(const std::vector<TravelCandidate>& candidates, Coverage coverage) {
    checkQueue();
    const platform::WallTime now = scheduler_.wallNow();
    for (TravelChargePlan& plan : plans_) {
        if (!isLive(plan))
            continue;
        const auto candidate = std::find_if(candidates.begin(), candidates.end(),
                                            [&](const auto& c) { return c.eventIdentifier == plan.eventIdentifier; });
        // When some files were not read, a missing event proves nothing. The plan is kept until
        // its departure has passed and is then completed.
        if (candidate == candidates.end() && coverage == Coverage::someFilesNotRead) {
            if (plan.departureDate < now)
                plan.status = Status::completed;
            else
                logger_.info(
                    QStringLiteral("[TRAVEL] Plan kept (its calendar file was not read): %1").arg(plan.eventTitle));
        } else if (candidate == candidates.end()) {
            // Every file was read, so the event's absence is taken as its deletion.
            plan.status = Status::cancelled;
            logger_.info(QStringLiteral("[TRAVEL] Plan cancelled (event deleted): %1").arg(plan.eventTitle));
        } else if (fingerprint(*candidate) != plan.sourceFingerprint) {
            // Tested before the departure time, so an event that was edited makes its plan stale
            // even when the departure is already past.
            plan.status = Status::stale;
            logger_.info(QStringLiteral("[TRAVEL] Plan stale (fingerprint mismatch): %1").arg(plan.eventTitle));
        } else if (plan.departureDate < now) {
            plan.status = Status::completed;
        }
    }
    // Runs after the loop, so a plan that became final in this pass can be dropped at once if its
    // departure is old enough.
    pruneFinalPlans();
    savePlans();
}

QSet<QString> TravelTimingEngine::claimedEventIDs() const {
    QSet<QString> claimed;
    for (const TravelChargePlan& plan : plans_)
        if (isLive(plan))
            claimed.insert(plan.eventIdentifier);
    return claimed;
}

// The retention counts from the departure, not from when the plan became final: a cancelled trip
// that is still ahead stays until its departure plus the retention has passed.
void TravelTimingEngine::pruneFinalPlans() {
    const platform::WallTime horizon = scheduler_.wallNow() - kFinalPlanRetention;
    std::erase_if(plans_, [&](const TravelChargePlan& plan) { return !isLive(plan) && plan.departureDate < horizon; });
}

void TravelTimingEngine::savePlans() {
    // A failed write is only logged. The plans in memory stay as they are, and the next save
    // writes the full list again.
    if (!contract::saveStoredRecords(*preferences_, kPlansKey, plans_))
        logger_.error(QStringLiteral("[TRAVEL] The travel plans could not be stored"));
}
