/*
 * Holds the draft behind the rule editor sheet and decides when it may become a schedule rule.
 * Opening replaces the whole draft, the setters change it through edit(), whose changed() signal
 * makes QML read the notes and canSave again, and saving builds the rule, closes the sheet and
 * emits the result. Setters bound single values, while clashes between values, such as equal
 * hours, stay in the draft and only block saving. Days run from 1 for Sunday to 7 for Saturday.
 */
#include "Brenmoralix/pages/control/RuleEditorModel.h"

#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace ruleEditor {
namespace {

constexpr qint64 kLowestDischargeTarget = 20;
constexpr qint64 kHighestDischargeTarget = 80;

// Cuts towards zero, so 79.9 becomes 79 and not 80.
qint64 cut(double value) {
    return static_cast<qint64>(std::trunc(value));
}

} // namespace

bool isFullDay(const Fields& fields) {
    return fields.startHour == 0 && fields.endHour == 24;
}

// The remainder turns an end of 24 into 0. A window of 0 to 24 would then compare as 0 == 0, so
// the full day has to be ruled out first.
bool isSameTime(const Fields& fields) {
    return !isFullDay(fields) && fields.startHour == fields.endHour % 24;
}

// An end of 24 counts as hour 0 of the next day: 22 to 6 is overnight since 6 < 22, and so is 18
// to 24 since 0 < 18, while 9 to 17 is not.
bool isOvernight(const Fields& fields) {
    return !isSameTime(fields) && !isFullDay(fields) && fields.endHour % 24 < fields.startHour;
}

TimeNote timeNote(const Fields& fields) {
    if (isSameTime(fields))
        return {QStringLiteral("Start and end time cannot be the same."), true};
    if (isFullDay(fields))
        return {QStringLiteral("Active all day, from 12 AM to 12 AM the next day."), false};
    if (isOvernight(fields))
        return {QStringLiteral("Overnight rule — active from %1 to %2 next day.")
                    .arg(ChargeScheduleRule::hourLabel(fields.startHour),
                         ChargeScheduleRule::hourLabel(fields.endHour % 24)),
                false};
    return {};
}

QString dischargeProblem(const Fields& fields) {
    // An equal target is allowed: 60 passes with a limit of 60 but not with 50. With discharge off
    // the target is not looked at, so a leftover number cannot block saving.
    if (fields.enableDischarge && fields.dischargeTarget > fields.chargeLimit)
        return QStringLiteral("The discharge target (%1%) is above the rule's charge limit (%2%). Lower the target "
                              "or raise the limit.")
            .arg(fields.dischargeTarget)
            .arg(fields.chargeLimit);
    return {};
}

// A missing name is no obstacle, because build() fills one in.
bool canSave(const Fields& fields) {
    return !fields.days.empty() && !isSameTime(fields) && dischargeProblem(fields).isEmpty();
}

QString defaultName(const Fields& fields) {
    ChargeScheduleRule days;
    days.daysOfWeek.assign(fields.days.begin(), fields.days.end());
    return days.daysDisplayString() + u' ' + QString::number(fields.chargeLimit) + u'%';
}

Fields fieldsOf(const ChargeScheduleRule& rule) {
    Fields fields;
    fields.name = rule.name;
    // The set sorts the days and drops repeats, so a rule saved again lists its days in ascending
    // order.
    fields.days = std::set<qint64>(rule.daysOfWeek.begin(), rule.daysOfWeek.end());
    fields.startHour = rule.startHour;
    fields.endHour = rule.endHour;
    fields.chargeLimit = rule.chargeLimit;
    // Without a target the field keeps its default of 60, ready for when discharge is switched on.
    if (rule.dischargeTarget) {
        fields.enableDischarge = true;
        fields.dischargeTarget = *rule.dischargeTarget;
    }
    fields.isEnabled = rule.isEnabled;
    return fields;
}

ChargeScheduleRule build(const Fields& fields, const QUuid& id) {
    ChargeScheduleRule rule;
    rule.id = id;
    // A default name is stored like a typed one, so a later edit of the days or the limit leaves
    // it as it was.
    rule.name = fields.name.isEmpty() ? defaultName(fields) : fields.name;
    rule.daysOfWeek.assign(fields.days.begin(), fields.days.end());
    rule.startHour = fields.startHour;
    rule.endHour = fields.endHour;
    rule.chargeLimit = fields.chargeLimit;
    if (fields.enableDischarge)
        rule.dischargeTarget = fields.dischargeTarget;
    rule.isEnabled = fields.isEnabled;
    return rule;
}

} // namespace ruleEditor

void RuleEditorModel::open(const std::optional<ChargeScheduleRule>& rule) {
    open_ = true;
    // The presence of this id tells an edit from a new rule: it decides the title, the id save()
    // uses and isNew.
    editedID_ = rule ? std::optional(rule->id) : std::nullopt;
    fields_ = rule ? ruleEditor::fieldsOf(*rule) : ruleEditor::Fields{};
    emit changed();
}

QVariantList RuleEditorModel::dayChoices() const {
    static const char* const kLabels[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    QVariantList choices;
    for (int day = 1; day <= 7; ++day)
        choices.append(QVariantMap{{QStringLiteral("day"), day},
                                   {QStringLiteral("label"), QString::fromLatin1(kLabels[day - 1])}});
    return choices;
}

QVariantList RuleEditorModel::chosenDays() const {
    QVariantList days;
    for (const qint64 day : fields_.days)
        days.append(static_cast<int>(day));
    return days;
}

QVariantList RuleEditorModel::startChoices() const {
    QVariantList choices;
    for (int hour = 0; hour <= 23; ++hour)
        choices.append(QVariantMap{{QStringLiteral("hour"), hour},
                                   {QStringLiteral("label"), ChargeScheduleRule::hourLabel(hour)}});
    return choices;
}

QVariantList RuleEditorModel::endChoices() const {
    QVariantList choices;
    for (int hour = 1; hour <= 24; ++hour)
        choices.append(QVariantMap{{QStringLiteral("hour"), hour},
                                   {QStringLiteral("label"), ChargeScheduleRule::hourLabel(hour)}});
    return choices;
}

void RuleEditorModel::setName(const QString& name) {
    edit([&](ruleEditor::Fields& f) { f.name = name; });
}

void RuleEditorModel::toggleDay(int day) {
    if (day < 1 || day > 7)
        return;
    edit([&](ruleEditor::Fields& f) {
        // erase() returns how many days it removed, so 0 means the day was absent and is added.
        // The last day can be removed too, which turns canSave false.
        if (!f.days.erase(day))
            f.days.insert(day);
    });
}

void RuleEditorModel::chooseDays(const QString& preset) {
    if (preset == QLatin1String("everyDay"))
        edit([](ruleEditor::Fields& f) { f.days = {1, 2, 3, 4, 5, 6, 7}; });
    else if (preset == QLatin1String("weekdays"))
        edit([](ruleEditor::Fields& f) { f.days = {2, 3, 4, 5, 6}; });
    else if (preset == QLatin1String("weekends"))
        edit([](ruleEditor::Fields& f) { f.days = {1, 7}; });
}

void RuleEditorModel::setStartHour(int hour) {
    edit([&](ruleEditor::Fields& f) { f.startHour = std::clamp(hour, 0, 23); });
}

void RuleEditorModel::setEndHour(int hour) {
    edit([&](ruleEditor::Fields& f) { f.endHour = std::clamp(hour, 1, 24); });
}

void RuleEditorModel::setChargeLimit(double limit) {
    edit([&](ruleEditor::Fields& f) {
        // Lowering the limit leaves the discharge target alone; a target now above it shows up
        // through dischargeProblem().
        f.chargeLimit =
            std::clamp(ruleEditor::cut(limit), ChargeScheduleRule::kMinimumLimit, ChargeScheduleRule::kMaximumLimit);
    });
}

void RuleEditorModel::setEnableDischarge(bool on) {
    edit([&](ruleEditor::Fields& f) { f.enableDischarge = on; });
}

void RuleEditorModel::setDischargeTarget(double target) {
    edit([&](ruleEditor::Fields& f) {
        f.dischargeTarget = std::clamp(ruleEditor::cut(target), ruleEditor::kLowestDischargeTarget,
                                       ruleEditor::kHighestDischargeTarget);
    });
}

void RuleEditorModel::save() {
    // QML can call this whatever the button shows, so the conditions are checked again. A repeated
    // call finds the sheet closed and does nothing.
    if (!open_ || !canSave())
        return;
    // Rule and isNew are taken before any signal goes out, so a listener that opens the sheet
    // again cannot change what is emitted.
    const ChargeScheduleRule rule = ruleEditor::build(fields_, editedID_.value_or(QUuid::createUuid()));
    const bool isNew = !editedID_;
    cancel();
    emit saved(rule, isNew);
}

void RuleEditorModel::cancel() {
    // The draft and the edited id stay as they are until the next open() replaces both.
    open_ = false;
    emit changed();
}
