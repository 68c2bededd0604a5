/*
 * Decides whether a text calls for a calendar rule, and validates and stores such rules. matches()
 * tries the keywords in turn through containsWholeWord(), which trims the keyword, expands it into
 * its plural forms and searches for each form standing alone in the text. problem() holds the
 * ranges a rule must keep, and readJson() submits the finished rule to the reader's check.
 */
#include "core/contract/CalendarTriggerRule.h"

#include <algorithm>

namespace {

bool isWordCharacter(QChar c) {
    return c.isLetterOrNumber();
}

} // namespace

namespace {

// Goes on after a refused hit, since a later one may stand free: in "investigate at gate 4" the
// first "gate" follows an "i" and is refused, the second has blanks on both sides and counts. The
// needle must not be empty, as its first and last characters are read.
bool standsAlone(const QString& text, const QString& needle) {
    for (qsizetype at = text.indexOf(needle, 0, Qt::CaseInsensitive); at >= 0;
         at = text.indexOf(needle, at + 1, Qt::CaseInsensitive)) {
        const qsizetype end = at + needle.size();
        // An edge of the needle that is itself no letter or digit needs no boundary: "#trip" is
        // found in "my#trip" although a "y" comes before it.
        const bool startsWord = at == 0 || !isWordCharacter(text.at(at - 1)) || !isWordCharacter(needle.front());
        const bool endsWord = end >= text.size() || !isWordCharacter(text.at(end)) || !isWordCharacter(needle.back());
        if (startsWord && endsWord)
            return true;
    }
    return false;
}

// A keyword and its common plural forms: "flights", "conferences", "flies" for "fly". Only a
// keyword that ends in a letter has them.
QStringList formsOf(const QString& keyword) {
    QStringList forms{keyword};
    if (!keyword.back().isLetter())
        return forms;
    // Both endings are added without regard to spelling; a form such as "conferencees" does no
    // harm, as ordinary text does not contain it.
    forms << keyword + u's' << keyword + QStringLiteral("es");
    static const QString vowels = QStringLiteral("aeiou");
    // The size test protects the look at the letter before the "y". "fly" has an "l" there and
    // gains "flies"; "holiday" has an "a" and does not gain "holidaies".
    if (keyword.size() > 1 && keyword.back().toLower() == u'y' &&
        !vowels.contains(keyword.at(keyword.size() - 2).toLower()))
        forms << keyword.chopped(1) + QStringLiteral("ies");
    return forms;
}

} // namespace

bool containsWholeWord(const QString& text, const QString& keyword) {
    const QString needle = keyword.trimmed();
    // Has to come before formsOf(), which reads the keyword's last character.
    if (needle.isEmpty())
        return false;
    const QStringList forms = formsOf(needle);
    return std::any_of(forms.begin(), forms.end(), [&](const QString& form) { return standsAlone(text, form); });
}

// The values follow the order of the struct's fields, ending with limit, look-ahead, enabled and
// built-in. The id is a constant, so the rule keeps its identity from one run to the next.
const CalendarTriggerRule& CalendarTriggerRule::travel() {
    static const CalendarTriggerRule rule{QUuid(QStringLiteral("00000000-0000-0000-0000-000000000001")),
                                          QStringLiteral("Travel Day"),
                                          {QStringLiteral("flight"), QStringLiteral("fly"), QStringLiteral("airport"),
                                           QStringLiteral("travel"), QStringLiteral("trip"), QStringLiteral("vacation"),
                                           QStringLiteral("holiday"), QStringLiteral("conference"),
                                           QStringLiteral("hotel"), QStringLiteral("departure"), QStringLiteral("gate"),
                                           QStringLiteral("terminal"), QStringLiteral("boarding")},
                                          100,
                                          12,
                                          true,
                                          true};
    return rule;
}

// Both ends of a range are allowed: a limit of 20 passes, 19 gives "limit 19 is not from 20 to
// 100". The limit is tested first, so a rule wrong in both is reported for its limit alone.
QString CalendarTriggerRule::problem() const {
    if (chargeLimit < kMinimumLimit || chargeLimit > kMaximumLimit)
        return QStringLiteral("limit %1 is not from %2 to %3").arg(chargeLimit).arg(kMinimumLimit).arg(kMaximumLimit);
    if (lookAheadHours < 1 || lookAheadHours > kMaximumLookAheadHours)
        return QStringLiteral("look-ahead of %1 hours is not from 1 to %2")
            .arg(lookAheadHours)
            .arg(kMaximumLookAheadHours);
    return {};
}

// A rule without keywords matches nothing. isEnabled plays no part in the answer.
bool CalendarTriggerRule::matches(const QString& text) const {
    for (const QString& keyword : keywords)
        if (containsWholeWord(text, keyword))
            return true;
    return false;
}

void CalendarTriggerRule::writeJson(contract::json::ObjectWriter& out) const {
    out.uuid(QStringLiteral("id"), id);
    out.string(QStringLiteral("name"), name);
    out.strings(QStringLiteral("keywords"), keywords);
    out.integer(QStringLiteral("chargeLimit"), chargeLimit);
    out.integer(QStringLiteral("lookAheadHours"), lookAheadHours);
    out.boolean(QStringLiteral("isEnabled"), isEnabled);
    out.boolean(QStringLiteral("isBuiltIn"), isBuiltIn);
}

CalendarTriggerRule CalendarTriggerRule::readJson(contract::json::ObjectReader& in) {
    CalendarTriggerRule rule;
    rule.id = in.uuid(u"id");
    rule.name = in.string(u"name");
    rule.keywords = in.strings(u"keywords");
    rule.chargeLimit = in.integer(u"chargeLimit");
    rule.lookAheadHours = in.integer(u"lookAheadHours");
    rule.isEnabled = in.boolean(u"isEnabled");
    rule.isBuiltIn = in.boolean(u"isBuiltIn");
    // Comes last because the check needs the fields already filled in.
    in.checkRules(rule);
    return rule;
}
