#pragma once

#include "core/contract/CalibrationPhase.h"
#include "core/contract/TravelAutomationSettings.h"
#include "core/contract/TravelChargePlan.h"
#include "platform/clock/Scheduler.h"
#include "platform/log/Logger.h"
#include "platform/prefs/Preferences.h"

#include <QSet>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

// Plans a full charge before travel found in the calendar: picks the upcoming event that looks
// most like a journey, works out when charging to 100 % must begin (the charge's own duration, an
// airport buffer and a cushion before the event), and follows the calendar afterwards: a plan
// whose event disappears is cancelled, one whose event changed turns stale, one whose event has
// begun is completed. Plans are kept in the service's preferences; final plans are dropped 30 days
// after their departure. Main queue only.
class TravelTimingEngine {
public:
    static inline const QString kPlansKey = QStringLiteral("com.brenmoralix.travelChargePlans");
    // Words that mark an event as travel; they match whole words of the title, location and notes.
    static const QStringList& travelKeywords();
    // How long a completed, stale or cancelled plan is kept after its departure.
    static constexpr platform::Duration kFinalPlanRetention = std::chrono::hours(24 * 30);

    // Reads the stored plans at once.
    TravelTimingEngine(platform::Scheduler& scheduler, std::shared_ptr<platform::Preferences> preferences);

    const std::vector<TravelChargePlan>& plans() const { return plans_; }
    void setPlans(std::vector<TravelChargePlan> plans);

    // The live plan whose charge window holds the present (charge start <= now < departure), the
    // earliest departure first; none when no window is open.
    std::optional<TravelChargePlan> activeChargePlan() const;

    // Builds one plan for the best travel candidate that has not started yet, replacing any plan of
    // the same event; none when no candidate looks like travel.
    std::optional<TravelChargePlan> buildPlan(const std::vector<TravelCandidate>& candidates,
                                              const TravelAutomationSettings& settings, double currentSoC,
                                              qint64 timeToFull, const std::vector<SlopePoint>& slopeData);
    // Marks the stored plan of the same event as charging.
    void markCharging(const TravelChargePlan& plan);
    // Whether the candidates came from every calendar file, or some file could not be read.
    enum class Coverage { everyFile, someFilesNotRead };
    // Brings every live plan into line with the calendar's current events. Only a calendar that was
    // read may be given here: a failed read is not an empty calendar. When some files were not read,
    // a plan whose event is missing may come from one of them: it is kept (completed once its
    // departure has passed), not cancelled.
    void reconcile(const std::vector<TravelCandidate>& candidates, Coverage coverage = Coverage::everyFile);
    // The events of the live plans, which the calendar triggers leave alone.
    QSet<QString> claimedEventIDs() const;

private:
    void savePlans();
    void pruneFinalPlans();
    void checkQueue() const;

    platform::Scheduler& scheduler_;
    std::shared_ptr<platform::Preferences> preferences_;
    platform::Logger logger_{QStringLiteral("TravelTimingEngine")};
    std::vector<TravelChargePlan> plans_;
};
