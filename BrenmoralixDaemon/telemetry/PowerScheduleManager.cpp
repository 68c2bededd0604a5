/*
 * Holds a list of travel plans in memory and answers when the next wake among them is due. Plans
 * arrive one at a time or as a whole list through reconcile, which replaces what was held.
 */
#include "BrenmoralixDaemon/telemetry/PowerScheduleManager.h"

#include <algorithm>

PowerScheduleManager::PowerScheduleManager(platform::Scheduler& scheduler) : scheduler_(scheduler) {}

void PowerScheduleManager::schedule(const TravelChargePlan& plan) {
    std::erase_if(activePlans_, [&](const auto& p) { return p.eventIdentifier == plan.eventIdentifier; });
    activePlans_.push_back(plan);
    logger_.info(QStringLiteral("[POWER] Plan scheduled: %1 — wake at %2")
                     .arg(plan.eventTitle, contract::dates::toIso8601(plan.targetWakeDate)));
}

void PowerScheduleManager::cancel(const QString& eventIdentifier) {
    std::erase_if(activePlans_, [&](const auto& p) { return p.eventIdentifier == eventIdentifier; });
    logger_.info(QStringLiteral("[POWER] Plan cancelled: %1").arg(eventIdentifier));
}

void PowerScheduleManager::reconcile(const std::vector<TravelChargePlan>& plans) {
    // Cleared before the copy, so `plans` must not be this object's own list. A plan marked
    // charging is dropped too, and its wake is then no longer pending.
    activePlans_.clear();
    std::copy_if(plans.begin(), plans.end(), std::back_inserter(activePlans_),
                 [](const auto& p) { return p.status == TravelChargePlan::PlanStatus::active; });
}

std::optional<platform::WallTime> PowerScheduleManager::pendingWakeDate() const {
    const platform::WallTime now = scheduler_.wallNow();
    std::optional<platform::WallTime> earliest;
    // A wake date equal to now no longer counts as ahead, so a plan whose start was moved up to
    // now adds no wake.
    for (const TravelChargePlan& plan : activePlans_)
        if (now < plan.targetWakeDate && (!earliest || plan.targetWakeDate < *earliest))
            earliest = plan.targetWakeDate;
    return earliest;
}
