/*
 * Backs the sheet that edits one calendar trigger. `open` loads an existing rule or the defaults
 * into a set of fields, the setters change them, and `save` turns them back into a rule and emits
 * it. Keywords stay as typed text until saving. The check and the build both read that text
 * through `splitKeywords`, so they agree on what counts as a keyword.
 */
#include "Brenmoralix/pages/control/TriggerEditorModel.h"

#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace triggerEditor {
namespace {

// `isSpace` also accepts line breaks, so they are taken out again here: a line break at the end of
// a piece stops the trimming.
bool isBlank(QChar c) {
    return c.isSpace() && c != u'\n' && c != u'\r' && c != QChar::LineSeparator && c != QChar::ParagraphSeparator &&
           c != u'\v' && c != u'\f';
}

QString trimBlanks(const QString& text) {
    qsizetype from = 0;
    qsizetype to = text.size();
    while (from < to && isBlank(text[from]))
        ++from;
    while (to > from && isBlank(text[to - 1]))
        --to;
    return text.mid(from, to - from);
}

} // namespace

// " Flight, ,AIRPORT" gives "flight" and "airport". The split drops only pieces of no length, so
// the blank middle one is caught after trimming. Duplicates are kept.
QStringList splitKeywords(const QString& text) {
    QStringList keywords;
    for (const QString& piece : text.split(u',', Qt::SkipEmptyParts)) {
        const QString keyword = trimBlanks(piece).toLower();
        if (!keyword.isEmpty())
            keywords.append(keyword);
    }
    return keywords;
}

QString keywordsProblem(const QString& text) {
    if (splitKeywords(text).isEmpty())
        return QStringLiteral("Enter at least one keyword; commas only separate them.");
    return {};
}

Fields fieldsOf(const CalendarTriggerRule& rule) {
    return {rule.name, rule.keywords.join(QStringLiteral(", ")), rule.chargeLimit, rule.lookAheadHours, rule.isEnabled};
}

CalendarTriggerRule build(const Fields& fields, const QUuid& id) {
    CalendarTriggerRule rule;
    rule.id = id;
    rule.name = fields.name.isEmpty() ? QStringLiteral("Custom Trigger") : fields.name;
    rule.keywords = splitKeywords(fields.keywordsText);
    rule.chargeLimit = fields.chargeLimit;
    rule.lookAheadHours = fields.lookAheadHours;
    rule.isEnabled = fields.isEnabled;
    // The fields carry no built-in flag, so the result is marked as not built in, whichever rule
    // was opened.
    rule.isBuiltIn = false;
    return rule;
}

const QList<int>& lookAheadOptions() {
    static const QList<int> options{2, 6, 12, 24};
    return options;
}

} // namespace triggerEditor

void TriggerEditorModel::open(const std::optional<CalendarTriggerRule>& rule) {
    open_ = true;
    editedID_ = rule ? std::optional(rule->id) : std::nullopt;
    fields_ = rule ? triggerEditor::fieldsOf(*rule) : triggerEditor::Fields{};
    emit changed();
}

// Spaces alone give no message although `canSave` still refuses them, since it asks the free
// function directly. A lone "," does give the message.
QString TriggerEditorModel::keywordsProblem() const {
    if (fields_.keywordsText.trimmed().isEmpty() && !fields_.keywordsText.contains(u','))
        return {};
    return triggerEditor::keywordsProblem(fields_.keywordsText);
}

QVariantList TriggerEditorModel::lookAheadChoices() const {
    QVariantList choices;
    for (const int hours : triggerEditor::lookAheadOptions())
        choices.append(QVariantMap{{QStringLiteral("hours"), hours},
                                   {QStringLiteral("label"), tr("%1 hours before event").arg(hours)},
                                   {QStringLiteral("short"), tr("%1 hours").arg(hours)}});
    return choices;
}

void TriggerEditorModel::setName(const QString& name) {
    fields_.name = name;
    emit changed();
}

void TriggerEditorModel::setKeywordsText(const QString& text) {
    fields_.keywordsText = text;
    emit changed();
}

// The fraction is cut off, not rounded, before the clamp: 79.9 counts as 79.
void TriggerEditorModel::setChargeLimit(double limit) {
    fields_.chargeLimit = std::clamp(static_cast<qint64>(std::trunc(limit)), CalendarTriggerRule::kMinimumLimit,
                                     CalendarTriggerRule::kMaximumLimit);
    emit changed();
}

// Hours outside the options are ignored without a signal. `open` makes no such check, so a rule
// with other hours keeps them until a choice is made.
void TriggerEditorModel::setLookAheadHours(int hours) {
    if (!triggerEditor::lookAheadOptions().contains(hours))
        return;
    fields_.lookAheadHours = hours;
    emit changed();
}

void TriggerEditorModel::save() {
    if (!open_ || !canSave())
        return;
    const CalendarTriggerRule rule = triggerEditor::build(fields_, editedID_.value_or(QUuid::createUuid()));
    const bool isNew = !editedID_;
    // The rule and `isNew` are taken beforehand and the sheet closes first, so a receiver of
    // `saved` finds it closed and may open it again.
    cancel();
    emit saved(rule, isNew);
}

void TriggerEditorModel::cancel() {
    open_ = false;
    emit changed();
}
