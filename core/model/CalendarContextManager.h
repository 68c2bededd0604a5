#pragma once

#include "core/contract/CalendarTriggerRule.h"
#include "core/contract/TravelChargePlan.h"
#include "platform/calendar/EventStore.h"
#include "platform/clock/Scheduler.h"
#include "platform/log/Logger.h"
#include "platform/prefs/Preferences.h"

#include <QObject>
#include <QSet>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

// The calendar triggers and the calendar's travel candidates: holds the access to the user's
// calendar, the trigger rules (in the program's preferences) and their detection, now and every
// 1800 s; publishes the detected rule's limit as the calendar override; previews upcoming matches;
// imports and exports the rules; and lists the upcoming events as travel candidates for the
// service's travel planning.
//
// Only the custom rules are detected. The built-in "Travel Day" rule is shown beside them but never
// stored, switched or detected: travel days are the travel planning's, which the user switches on
// and off with Travel Intelligence; a second road from the same events to a full charge would charge
// for travel with it switched off. Main queue only.
class CalendarContextManager final : public QObject {
    Q_OBJECT
public:
    static inline const QString kTriggerRulesKey = QStringLiteral("com.brenmoralix.calendarTriggerRules");
    static constexpr platform::Duration kDetectionInterval = platform::seconds(1800);
    // What an import (another device's command) may bring: the rules in all, the bytes of one rule
    // and of the whole text. A user's rules are a handful of a few hundred bytes each.
    static constexpr int kMaximumTriggerRules = 64;
    static constexpr qsizetype kMaximumRuleBytes = 4 * 1024;
    static constexpr qsizetype kMaximumImportBytes = 512 * 1024;

    // Receives the detected rule's limit, or nothing when no rule holds.
    using OverridePublisher = std::function<void(std::optional<double>)>;

    struct UpcomingMatch {
        CalendarTriggerRule rule;
        QString eventTitle;
        platform::WallTime start;
    };

    CalendarContextManager(platform::Scheduler& scheduler, std::shared_ptr<platform::Preferences> preferences,
                           std::shared_ptr<platform::calendar::EventStore> store, OverridePublisher publishOverride,
                           QObject* parent = nullptr);
    ~CalendarContextManager() override;

    // Custom rules, in priority order.
    const std::vector<CalendarTriggerRule>& triggerRules() const { return triggerRules_; }
    const std::optional<CalendarTriggerRule>& activeCalendarRule() const { return activeCalendarRule_; }
    bool calendarAccessGranted() const { return calendarAccessGranted_; }
    platform::calendar::AuthorizationStatus authorizationStatus() const;

    // Asks for full access off the main queue; on the answer sets calendarAccessGranted and, when
    // granted, starts periodic detection. `done` gets the answer on the main queue.
    void requestAccess(std::function<void(bool)> done = {});
    // At launch: starts periodic detection when access was granted before.
    void resumeDetectionIfAuthorized();
    // Runs detection, leaving alone the events in `claimedEventIDs`, and publishes the outcome.
    // Without full access it returns false and publishes nothing.
    bool checkNow(const QSet<QString>& claimedEventIDs = {});
    void startPeriodicDetection();
    void stopPeriodicDetection();
    bool isDetecting() const { return detectionTimer_.isValid() && !detectionTimer_.isCancelled(); }

    // The events from now to `hours` ahead as travel candidates (`harvestTravelCandidates`).
    std::optional<TravelHarvest> harvestCandidates(int hours) const;
    // Every upcoming match of an enabled rule, each event once (under the first rule), by start.
    std::vector<UpcomingMatch> scanUpcomingMatches(int hours) const;

    // Custom rules only; false for a built-in rule or one out of range.
    bool addTriggerRule(const CalendarTriggerRule& rule);
    bool updateTriggerRule(const CalendarTriggerRule& rule);
    // Positions of triggerRules(); those past the end are ignored.
    void removeTriggerRules(const std::set<std::size_t>& positions);

    // The custom rules as a JSON array; "[]" when they cannot be written.
    QString exportCustomRulesJSON() const;
    // Merges the rules of a JSON array into the list by id (replaced in place, or appended); bad
    // elements and built-in rules are left out and logged. False when the text is not a JSON array.
    bool importRulesFromJSON(const QString& text);

signals:
    void triggerRulesChanged();
    void activeCalendarRuleChanged();
    void calendarAccessGrantedChanged();

private:
    std::vector<CalendarTriggerRule> detectableRules() const;
    std::optional<CalendarTriggerRule> detectActiveRule(const QSet<QString>& excluded) const;
    void saveTriggerRules();
    void checkQueue() const;

    platform::Scheduler& scheduler_;
    std::shared_ptr<platform::Preferences> preferences_;
    std::shared_ptr<platform::calendar::EventStore> store_;
    OverridePublisher publishOverride_;
    std::shared_ptr<platform::SerialQueue> accessQueue_;
    platform::Logger logger_{QStringLiteral("CalendarContextManager")};

    std::vector<CalendarTriggerRule> triggerRules_;
    std::optional<CalendarTriggerRule> activeCalendarRule_;
    bool calendarAccessGranted_ = false;
    platform::WorkItem detectionTimer_;
};
