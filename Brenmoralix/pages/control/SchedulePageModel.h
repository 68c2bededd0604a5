#pragma once

#include "Brenmoralix/frame/PageViewModel.h"
#include "Brenmoralix/pages/control/RuleEditorModel.h"
#include "Brenmoralix/pages/control/TriggerEditorModel.h"

#include "core/contract/CalendarTriggerRule.h"
#include "core/contract/ChargeScheduleRule.h"

#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <set>
#include <vector>

// The rules of the schedule page, its routines and its calendar triggers, each a pure function of
// what they show.
namespace schedulePage {

QString ruleSubtitle(const ChargeScheduleRule& rule);
QString headerLine(const ChargeScheduleRule& active);
// The enabled rules that overlap another enabled rule, by id.
std::set<QUuid> overlappingRules(const std::vector<ChargeScheduleRule>& rules);
// The position of the rule with this id; none when no rule has it.
std::optional<std::size_t> positionOf(const std::vector<ChargeScheduleRule>& rules, const QUuid& id);

// A ready-made weekly routine.
struct Preset {
    QString icon;
    QString name;
    QString description;
    QString color;
    ChargeScheduleRule rule; // without an id
};
const std::vector<Preset>& presets();
// Whether `rules` already hold a rule like `rule` (everything alike but the id and the switch).
bool holdsLike(const std::vector<ChargeScheduleRule>& rules, const ChargeScheduleRule& rule);

// "flight, fly, airport… · 100% · 12h ahead".
QString triggerDetail(const CalendarTriggerRule& rule);

} // namespace schedulePage

// What the schedule page shows from the schedule and calendar-trigger managers.
struct ScheduleInputs {
    std::vector<ChargeScheduleRule> rules;
    std::optional<ChargeScheduleRule> activeRule;
    std::vector<CalendarTriggerRule> triggers;
    std::optional<CalendarTriggerRule> activeTrigger;
    // The limit the service holds now; none while it is not heard.
    std::optional<double> appliedLimit;
    bool calendarAccessGranted = false;
    bool operator==(const ScheduleInputs&) const = default;
};

// The schedule page's view model: the header, the routines, the rule list with its overlaps, the
// calendar triggers, and the two editor sheets. Main thread only. Not final: QML registers a
// default-constructible type by deriving from it.
class SchedulePageModel : public PageViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(bool hasActiveRule READ hasActiveRule NOTIFY changed)
    Q_PROPERTY(QString headerLine READ headerLine NOTIFY changed)
    Q_PROPERTY(QVariantList presets READ presets NOTIFY changed)
    Q_PROPERTY(QVariantList rules READ rules NOTIFY changed)
    Q_PROPERTY(bool showsConflictBanner READ showsConflictBanner NOTIFY changed)
    Q_PROPERTY(bool calendarAccessGranted READ calendarAccessGranted NOTIFY changed)
    Q_PROPERTY(bool hasActiveTrigger READ hasActiveTrigger NOTIFY changed)
    Q_PROPERTY(QVariantList triggers READ triggers NOTIFY changed)
    Q_PROPERTY(RuleEditorModel* ruleEditor READ ruleEditor CONSTANT)
    Q_PROPERTY(TriggerEditorModel* triggerEditor READ triggerEditor CONSTANT)

public:
    using Inputs = ScheduleInputs;
    explicit SchedulePageModel(QObject* parent = nullptr);

    const Inputs& inputs() const { return inputs_.value(); }
    void setInputs(const Inputs& inputs) { inputs_.set(inputs); }

    // A rule or a calendar trigger is in force once the service holds its limit: until then the page
    // says it is being applied, never that it holds.
    bool hasActiveRule() const;
    // What holds the limit now: a calendar trigger (which wins over the rules), a rule, or nothing.
    QString headerLine() const;
    QVariantList presets() const;
    QVariantList rules() const;
    bool showsConflictBanner() const { return !schedulePage::overlappingRules(inputs().rules).empty(); }
    bool calendarAccessGranted() const { return inputs().calendarAccessGranted; }
    bool hasActiveTrigger() const;
    QVariantList triggers() const;
    RuleEditorModel* ruleEditor() const { return ruleEditor_; }
    TriggerEditorModel* triggerEditor() const { return triggerEditor_; }

    // The page came on screen afresh: no routine highlighted, no sheet open.
    Q_INVOKABLE void appeared();
    // The user's actions on the rules, by the rule's id.
    Q_INVOKABLE void applyPreset(const QString& name);
    Q_INVOKABLE void addRule();
    Q_INVOKABLE void editRule(const QString& id);
    Q_INVOKABLE void toggleRule(const QString& id);
    Q_INVOKABLE void deleteRule(const QString& id);
    // And on the triggers.
    Q_INVOKABLE void addTrigger();
    Q_INVOKABLE void editTrigger(const QString& id);
    Q_INVOKABLE void toggleTrigger(const QString& id);
    Q_INVOKABLE void deleteTrigger(const QString& id);

signals:
    // To the managers (the binding connects them).
    void ruleAdded(const ChargeScheduleRule& rule);
    void ruleUpdated(const ChargeScheduleRule& rule);
    void ruleRemoved(const QUuid& id);
    void triggerAdded(const CalendarTriggerRule& rule);
    void triggerUpdated(const CalendarTriggerRule& rule);
    void triggerRemoved(const QUuid& id);
    void calendarAccessRequested();

private:
    // Whether the service holds `limit` now.
    bool holds(qint64 limit) const;
    const ChargeScheduleRule* findRule(const QString& id) const;
    const CalendarTriggerRule* findTrigger(const QString& id) const;

    RuleEditorModel* ruleEditor_;
    TriggerEditorModel* triggerEditor_;
    std::optional<QString> appliedPreset_;
    PageInputs<Inputs> inputs_{*this};
};
