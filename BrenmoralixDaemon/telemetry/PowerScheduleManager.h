#pragma once

#include "core/contract/TravelChargePlan.h"
#include "platform/clock/Scheduler.h"
#include "platform/log/Logger.h"

#include <optional>
#include <vector>

// The travel plans for which the Mac should be awake, in memory, and when the next such wake is
// due. Bookkeeping only: it asks the system for no wake itself. Main queue only.
class PowerScheduleManager {
public:
    explicit PowerScheduleManager(platform::Scheduler& scheduler);

    const std::vector<TravelChargePlan>& activePlans() const { return activePlans_; }
    void setActivePlans(std::vector<TravelChargePlan> plans) { activePlans_ = std::move(plans); }

    // Keeps `plan` as the one plan of its event.
    void schedule(const TravelChargePlan& plan);
    // Forgets every plan of the event.
    void cancel(const QString& eventIdentifier);
    // Keeps the active plans of `plans`, in their order; plans in any other state are dropped.
    void reconcile(const std::vector<TravelChargePlan>& plans);
    // The earliest wake still ahead; none when there is none.
    std::optional<platform::WallTime> pendingWakeDate() const;

private:
    platform::Scheduler& scheduler_;
    platform::Logger logger_{QStringLiteral("PowerScheduleManager")};
    std::vector<TravelChargePlan> activePlans_;
};
