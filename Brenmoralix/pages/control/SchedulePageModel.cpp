/*
 * Presents the schedule page from its inputs and turns the user's actions into signals. Rows,
 * marks and the header line are worked out from inputs() on each read. Adding, toggling or
 * deleting does not touch those lists: a signal carries a copy or an id out, and the rows change
 * once the inputs do. The two editors belong to the page, which passes their saved rules on as
 * added or updated. The mark of the last applied preset is kept here until the page next appears.
 */
#include "Brenmoralix/pages/control/SchedulePageModel.h"

#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace schedulePage {
namespace {

const QString kSeparator = QStringLiteral("  ·  ");

// The rows carry this text to QML, and it comes back through findRule() and findTrigger(), whose
// QUuid::fromString() reads an id without braces as well.
QString idText(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces);
}

} // namespace

QString ruleSubtitle(const ChargeScheduleRule& rule) {
    return rule.daysDisplayString() + kSeparator + rule.timeRangeString() + kSeparator +
           QString::number(rule.chargeLimit) + u'%';
}

QString headerLine(const ChargeScheduleRule& active) {
    return QStringLiteral("Active rule: %1 — %2% limit").arg(active.name).arg(active.chargeLimit);
}

// Marks both sides of each clash. Starting j at i + 1 visits a pair once and keeps a rule from
// being compared with itself: with three rules the pairs are 0-1, 0-2 and 1-2, and if only 0-2
// overlap, the first and third are marked.
std::set<QUuid> overlappingRules(const std::vector<ChargeScheduleRule>& rules) {
    std::set<QUuid> marked;
    for (std::size_t i = 0; i < rules.size(); ++i)
        for (std::size_t j = i + 1; j < rules.size(); ++j)
            if (rules[i].overlaps(rules[j])) {
                marked.insert(rules[i].id);
                marked.insert(rules[j].id);
            }
    return marked;
}

// Position 0 is a valid answer, so callers must test the optional itself and not the number in it.
std::optional<std::size_t> positionOf(const std::vector<ChargeScheduleRule>& rules, const QUuid& id) {
    const auto found = std::find_if(rules.begin(), rules.end(), [&](const auto& rule) { return rule.id == id; });
    if (found == rules.end())
        return std::nullopt;
    return static_cast<std::size_t>(found - rules.begin());
}

const std::vector<Preset>& presets() {
    const auto rule = [](const char* name, std::vector<qint64> days, qint64 start, qint64 end, qint64 limit) {
        // The values follow the order of the struct's members, so a member added or moved there
        // has to be matched here. The id is left null; applyPreset() gives each added copy its
        // own.
        return ChargeScheduleRule{{}, QString::fromUtf8(name), std::move(days), start, end, limit, std::nullopt, true};
    };
    // Built on the first call and shared afterwards, so callers copy a rule before changing it. A
    // preset's name and its rule's name are separate and may differ, as in Storage and Storage
    // Routine: applyPreset() looks up the first, while holdsLike() compares the second.
    static const std::vector<Preset> all{
        {QStringLiteral("desktopcomputer"), QStringLiteral("Desk Worker"), QStringLiteral("65% cap, Mon–Fri 9am–6pm"),
         QStringLiteral("blue"), rule("Desk Worker", {2, 3, 4, 5, 6}, 9, 18, 65)},
        {QStringLiteral("moon.stars.fill"), QStringLiteral("Night Mode"), QStringLiteral("50% overnight, every day"),
         QStringLiteral("indigo"), rule("Night Mode", {1, 2, 3, 4, 5, 6, 7}, 23, 7, 50)},
        {QStringLiteral("paintbrush.fill"), QStringLiteral("Creator Weekend"),
         QStringLiteral("100% by 9am on weekends"), QStringLiteral("purple"),
         rule("Creator Weekend", {1, 7}, 7, 12, 100)},
        {QStringLiteral("shippingbox.fill"), QStringLiteral("Storage"), QStringLiteral("50% cap all week"),
         QStringLiteral("orange"), rule("Storage Routine", {1, 2, 3, 4, 5, 6, 7}, 0, 24, 50)},
    };
    return all;
}

// Compares what a rule does and is called, not its id or whether it is enabled, so a switched-off
// copy still counts as held. Days are compared as sets: {7, 1} equals {1, 7}. Once the user
// renames the rule or changes its limit it no longer matches, and the preset can be added again.
bool holdsLike(const std::vector<ChargeScheduleRule>& rules, const ChargeScheduleRule& rule) {
    const std::set<qint64> days(rule.daysOfWeek.begin(), rule.daysOfWeek.end());
    return std::any_of(rules.begin(), rules.end(), [&](const ChargeScheduleRule& held) {
        return held.name == rule.name && std::set<qint64>(held.daysOfWeek.begin(), held.daysOfWeek.end()) == days &&
               held.startHour == rule.startHour && held.endHour == rule.endHour &&
               held.chargeLimit == rule.chargeLimit && held.dischargeTarget == rule.dischargeTarget;
    });
}

QString triggerDetail(const CalendarTriggerRule& rule) {
    // mid() returns fewer when the list is shorter. Three keywords are shown as they are; a fourth
    // is replaced by an ellipsis.
    QString words = rule.keywords.mid(0, 3).join(QStringLiteral(", "));
    if (rule.keywords.size() > 3)
        words += QChar(0x2026);
    // arg() works on the literal alone, before the keywords are joined to it, so a keyword
    // containing %1 is left untouched.
    return words + QStringLiteral(" · %1% · %2h ahead").arg(rule.chargeLimit).arg(rule.lookAheadHours);
}

} // namespace schedulePage

SchedulePageModel::SchedulePageModel(QObject* parent)
    : PageViewModel(parent), ruleEditor_(new RuleEditorModel(this)), triggerEditor_(new TriggerEditorModel(this)) {
    connect(ruleEditor_, &RuleEditorModel::saved, this, [this](const ChargeScheduleRule& rule, bool isNew) {
        if (isNew)
            emit ruleAdded(rule);
        else
            emit ruleUpdated(rule);
    });
    connect(triggerEditor_, &TriggerEditorModel::saved, this, [this](const CalendarTriggerRule& rule, bool isNew) {
        if (isNew)
            emit triggerAdded(rule);
        else
            emit triggerUpdated(rule);
    });
}

bool SchedulePageModel::holds(qint64 limit) const {
    // The applied limit may be fractional, so anything less than half a point away counts as held:
    // for a limit of 80, 80.4 does and 80.5 does not. With no applied limit known, nothing is
    // held.
    return inputs().appliedLimit && std::abs(*inputs().appliedLimit - static_cast<double>(limit)) < 0.5;
}

bool SchedulePageModel::hasActiveRule() const {
    // A calendar trigger outranks the rule, so the rule does not count as active beside one, even
    // when both ask for the same limit.
    return !inputs().activeTrigger && inputs().activeRule && holds(inputs().activeRule->chargeLimit);
}

bool SchedulePageModel::hasActiveTrigger() const {
    return inputs().activeTrigger && holds(inputs().activeTrigger->chargeLimit);
}

QString SchedulePageModel::headerLine() const {
    // The trigger is tried before the rule, in line with that precedence. Each has two wordings:
    // one while the applied limit is still on its way to the wanted one, and one once it is
    // reached.
    if (const auto& trigger = inputs().activeTrigger) {
        if (!hasActiveTrigger())
            return tr("Calendar trigger %1 is setting the limit to %2%…").arg(trigger->name).arg(trigger->chargeLimit);
        const QString line =
            tr("Calendar trigger %1 holds the limit at %2%").arg(trigger->name).arg(trigger->chargeLimit);
        // The rule named here is the one the trigger overrides at the moment.
        return inputs().activeRule ? line + tr(" (over %1)").arg(inputs().activeRule->name) : line;
    }
    if (const auto& rule = inputs().activeRule)
        return hasActiveRule() ? schedulePage::headerLine(*rule)
                               : tr("Rule %1 is setting the limit to %2%…").arg(rule->name).arg(rule->chargeLimit);
    return tr("Automatically apply charge limits on specific days and times.");
}

QVariantList SchedulePageModel::presets() const {
    QVariantList cells;
    // Comparing the optional with a name gives false when it is empty, so no cell is marked until
    // a preset has been applied.
    for (const schedulePage::Preset& preset : schedulePage::presets())
        cells.append(QVariantMap{{QStringLiteral("icon"), preset.icon},
                                 {QStringLiteral("name"), preset.name},
                                 {QStringLiteral("description"), preset.description},
                                 {QStringLiteral("color"), preset.color},
                                 {QStringLiteral("applied"), appliedPreset_ == preset.name}});
    return cells;
}

QVariantList SchedulePageModel::rules() const {
    // Worked out once for the whole list, because finding the clashes compares every pair of
    // rules.
    const std::set<QUuid> overlapping = schedulePage::overlappingRules(inputs().rules);
    QVariantList rows;
    // The active mark goes by id alone, so a rule keeps it while its limit is still being set or a
    // trigger overrides it; the header line tells those cases apart.
    for (const ChargeScheduleRule& rule : inputs().rules)
        rows.append(QVariantMap{
            {QStringLiteral("id"), schedulePage::idText(rule.id)},
            {QStringLiteral("name"), rule.name},
            {QStringLiteral("subtitle"), schedulePage::ruleSubtitle(rule)},
            {QStringLiteral("enabled"), rule.isEnabled},
            {QStringLiteral("active"), inputs().activeRule && inputs().activeRule->id == rule.id},
            {QStringLiteral("conflict"), overlapping.count(rule.id) > 0},
        });
    return rows;
}

QVariantList SchedulePageModel::triggers() const {
    // The built-in travel rule first, on and fixed: the manager neither stores nor detects it (travel
    // days are the travel planning's), so its switch is shown and cannot be used.
    QVariantList rows;
    const auto row = [&](const CalendarTriggerRule& rule) {
        // hasActiveTrigger() has to come first: it is true only when there is a trigger, which
        // makes the access after it valid.
        const bool active = hasActiveTrigger() && inputs().activeTrigger->id == rule.id;
        rows.append(QVariantMap{
            {QStringLiteral("id"), schedulePage::idText(rule.id)},
            {QStringLiteral("name"), rule.name},
            {QStringLiteral("detail"), schedulePage::triggerDetail(rule)},
            {QStringLiteral("builtIn"), rule.isBuiltIn},
            {QStringLiteral("enabled"), rule.isEnabled},
            {QStringLiteral("switchable"), !rule.isBuiltIn},
            {QStringLiteral("activeMark"), active ? QStringLiteral("· ") + inputs().activeTrigger->name : QString()},
        });
    };
    // This row is made here and not taken from the inputs, which are all that findTrigger()
    // searches. An edit, toggle or delete with its id does nothing unless the inputs hold that id
    // too.
    row(CalendarTriggerRule::travel());
    for (const CalendarTriggerRule& rule : inputs().triggers)
        row(rule);
    return rows;
}

void SchedulePageModel::appeared() {
    checkQueue();
    // Read before the reset, which would otherwise always make it false.
    const bool differs = appliedPreset_.has_value();
    appliedPreset_.reset();
    ruleEditor_->cancel();
    triggerEditor_->cancel();
    // Announced only when it differs: a change of the page has every binding of it read again.
    if (differs)
        emit changed();
}

void SchedulePageModel::applyPreset(const QString& name) {
    checkQueue();
    const auto& all = schedulePage::presets();
    const auto preset = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.name == name; });
    // An unknown name leaves the previous mark in place and sends no signal.
    if (preset == all.end())
        return;
    // A second tap on a routine that is already in the list adds no copy of it.
    if (!schedulePage::holdsLike(inputs().rules, preset->rule)) {
        // The shared preset stays untouched; the copy gets a fresh id, since editing, toggling and
        // deleting all find a rule by its id.
        ChargeScheduleRule rule = preset->rule;
        rule.id = QUuid::createUuid();
        emit ruleAdded(rule);
    }
    // Set even when the rule was already in the list, so the tap still shows as applied.
    appliedPreset_ = name;
    emit changed();
}

void SchedulePageModel::addRule() {
    checkQueue();
    // Nothing is added yet. The editor reports a new rule when it is saved, and a cancelled sheet
    // leaves no trace in the list.
    ruleEditor_->open(std::nullopt);
}

void SchedulePageModel::editRule(const QString& id) {
    checkQueue();
    if (const ChargeScheduleRule* rule = findRule(id))
        ruleEditor_->open(*rule);
}

void SchedulePageModel::toggleRule(const QString& id) {
    checkQueue();
    if (const ChargeScheduleRule* rule = findRule(id)) {
        // The pointer leads into the inputs and is const, so the change is made on a copy. The
        // switch in the list moves only when the updated rule comes back through the inputs.
        ChargeScheduleRule toggled = *rule;
        toggled.isEnabled = !toggled.isEnabled;
        emit ruleUpdated(toggled);
    }
}

void SchedulePageModel::deleteRule(const QString& id) {
    checkQueue();
    if (const ChargeScheduleRule* rule = findRule(id))
        emit ruleRemoved(rule->id);
}

void SchedulePageModel::addTrigger() {
    checkQueue();
    triggerEditor_->open(std::nullopt);
}

void SchedulePageModel::editTrigger(const QString& id) {
    checkQueue();
    // An id that is no longer in the list opens nothing.
    if (const CalendarTriggerRule* rule = findTrigger(id))
        triggerEditor_->open(*rule);
}

void SchedulePageModel::toggleTrigger(const QString& id) {
    checkQueue();
    if (const CalendarTriggerRule* rule = findTrigger(id)) {
        CalendarTriggerRule toggled = *rule;
        toggled.isEnabled = !toggled.isEnabled;
        emit triggerUpdated(toggled);
    }
}

void SchedulePageModel::deleteTrigger(const QString& id) {
    checkQueue();
    if (const CalendarTriggerRule* rule = findTrigger(id))
        emit triggerRemoved(rule->id);
}

// The pointer leads into inputs().rules and is valid only until the inputs change, so callers use
// it at once and do not keep it. Text that is not an id parses to a null QUuid, which matches no
// rule that has a real id.
const ChargeScheduleRule* SchedulePageModel::findRule(const QString& id) const {
    const QUuid wanted = QUuid::fromString(id);
    for (const ChargeScheduleRule& rule : inputs().rules)
        if (rule.id == wanted)
            return &rule;
    return nullptr;
}

// The same search over the triggers, with the same limit on how long the pointer may be used.
const CalendarTriggerRule* SchedulePageModel::findTrigger(const QString& id) const {
    const QUuid wanted = QUuid::fromString(id);
    for (const CalendarTriggerRule& rule : inputs().triggers)
        if (rule.id == wanted)
            return &rule;
    return nullptr;
}
