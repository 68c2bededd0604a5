#pragma once

#include "core/contract/ChargeScheduleRule.h"
#include "platform/clock/Scheduler.h"
#include "platform/log/Logger.h"
#include "platform/prefs/Preferences.h"

#include <QObject>
#include <QTimeZone>

#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

// What the schedule rules drive: the application model's limit and its discharge.
class ScheduleTarget {
public:
    virtual ~ScheduleTarget() = default;
    virtual double customChargeLimit() const = 0;
    // Through the model's ordinary setter, so that its change handling and settings push follow.
    virtual void setCustomChargeLimit(double limit) = 0;
    virtual bool isDischargeActive() const = 0;
    // The current charge, percent.
    virtual double percentage() const = 0;
    // Asks the service to discharge down to `target` with the model's own reply handling; nothing
    // when the model has no service client.
    virtual void startDischarge(double target) = 0;
};

// The user's weekday-and-hour rules: keeps the list (in the program's preferences), finds the rule
// that holds now, and every 60 s writes its limit into the model. The 60 s timer runs only while an
// evaluation can change something (an enabled rule, a calendar override, or a run of automation
// still to be ended): a user without rules costs the application no wakeup for them. It also holds the calendar
// override limit that the calendar triggers set, which wins over every rule while present.
//
// Rules run on the scheduler's clock in the system's time zone as it is at each evaluation (a
// traveller's rules apply in local time wherever the machine is set to), or in a fixed zone given
// at construction, so that a week can be walked with the manual clock.
// A limit is saved when a run of automation (rules, or a calendar override) begins and given back
// when it ends, also when the run ends with a calendar override and no rule. The saved limit is
// kept in the preferences as well: the limit automation holds is not the user's, and a program
// that quits during a run (a restart, a crash) gives the user's limit back at its first evaluation
// once no automation holds any more, instead of keeping the automation's for good.
//
// The list is written once per burst of edits (a hundred rules added one after another, a preset, a
// removal of many), on the main queue's next turn after the last of them, not once per edit: each
// write encodes and stores the whole list. A write still pending when the manager goes is done then.
//
// In the service nothing starts the evaluation and there is no target: there it only holds the
// calendar override limit that the tier engine reads. Main queue only.
class ChargeScheduleManager final : public QObject {
    Q_OBJECT
public:
    static inline const QString kDefaultsKey = QStringLiteral("com.brenmoralix.scheduleRules");
    static inline const QString kSavedChargeLimitKey = QStringLiteral("com.brenmoralix.scheduleSavedChargeLimit");
    static constexpr platform::Duration kEvaluationInterval = platform::seconds(60);
    // The discharge a rule starts never goes below or above these.
    static constexpr double kMinimumDischargeTarget = 20;
    static constexpr double kMaximumDischargeTarget = 95;

    using RulePair = std::pair<ChargeScheduleRule, ChargeScheduleRule>;

    // Reads the stored rules at once.
    ChargeScheduleManager(platform::Scheduler& scheduler, std::shared_ptr<platform::Preferences> preferences,
                          std::optional<QTimeZone> fixedZone = std::nullopt, QObject* parent = nullptr);
    ~ChargeScheduleManager() override;

    const std::vector<ChargeScheduleRule>& rules() const { return rules_; }
    // The rule the last evaluation found.
    const std::optional<ChargeScheduleRule>& activeRule() const { return activeRule_; }
    std::optional<double> calendarOverrideLimit() const { return calendarOverrideLimit_; }
    // While evaluating, a limit that differs from the one held is applied at once.
    void setCalendarOverrideLimit(std::optional<double> limit);

    // The model whose limit the rules drive; held weakly.
    void setTarget(std::weak_ptr<ScheduleTarget> target);

    // Evaluates now and then every 60 s while there is something to evaluate, until stopEvaluating().
    void startEvaluating();
    // Stops the timer and forgets the active rule; the model's limit stays as it is.
    void stopEvaluating();
    // Finds the rule for now and applies it on the main queue.
    void evaluate();

    // The first enabled rule that holds at `date`, in list order.
    std::optional<ChargeScheduleRule> resolvedActiveRule(platform::WallTime date) const;
    // Every pair of enabled rules that hold at some same hour of the week, in list order.
    std::vector<RulePair> conflictingRulePairs() const;
    // The enabled rules that overlap `rule` (itself left out); none when `rule` is disabled.
    std::vector<ChargeScheduleRule> conflictsForRule(const ChargeScheduleRule& rule) const;

    // Adds a rule; it takes effect at the next evaluation. Refuses (false) a rule that breaks the
    // rules' ranges.
    bool addRule(const ChargeScheduleRule& rule);
    // Replaces the rule of the same id and evaluates at once; false when there is none or the new
    // rule breaks the ranges.
    bool updateRule(const ChargeScheduleRule& rule);
    // Removes the rules at these positions (positions past the end are ignored) and evaluates.
    void removeRules(const std::set<std::size_t>& positions);

    // The rules as the JSON array the settings record carries; nothing when they cannot be written.
    std::optional<QString> rulesJSON() const;

signals:
    void rulesChanged();
    void activeRuleChanged();
    void calendarOverrideLimitChanged();

private:
    void apply(const std::optional<ChargeScheduleRule>& found);
    void applyResult(const std::optional<ChargeScheduleRule>& found);
    // Writes the list on the main queue's next turn, once for every edit made before it.
    void save();
    void saveNow();
    void load();
    void setSavedChargeLimit(std::optional<double> limit);
    void checkQueue() const;
    // Starts or stops the 60 s timer after what it depends on changed.
    void updateEvaluationTimer();

    platform::Scheduler& scheduler_;
    std::shared_ptr<platform::Preferences> preferences_;
    std::optional<QTimeZone> fixedZone_;
    platform::Logger logger_{QStringLiteral("ChargeScheduleManager")};

    std::vector<ChargeScheduleRule> rules_;
    std::optional<ChargeScheduleRule> activeRule_;
    std::optional<double> calendarOverrideLimit_;
    std::weak_ptr<ScheduleTarget> target_;
    platform::WorkItem evaluationTimer_;
    bool evaluating_ = false; // from startEvaluating() to stopEvaluating()
    bool savePending_ = false;
    // The model's limit from just before the current unbroken run of automation began.
    std::optional<double> savedChargeLimit_;
    // Whether the last evaluation applied a calendar override.
    bool overrideWasApplied_ = false;
};
