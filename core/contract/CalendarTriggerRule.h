#pragma once

#include "core/contract/JsonCoding.h"

#include <QString>
#include <QStringList>
#include <QUuid>

// A calendar trigger: when an event that starts within `lookAheadHours` has one of the keywords in
// its title or location, the charge limit becomes `chargeLimit` until the event is out of sight.
//
// Keywords match whole words (or whole phrases) and their common plurals, without regard to case:
// "flight" matches "Flights", "conference" "Conferences"; "gate" does not match "investigate", nor
// "fly" "butterfly".
struct CalendarTriggerRule {
    QUuid id;
    QString name;
    QStringList keywords;
    qint64 chargeLimit = 100;
    qint64 lookAheadHours = 12;
    bool isEnabled = true;
    bool isBuiltIn = false;

    static constexpr qint64 kMinimumLimit = 20;
    static constexpr qint64 kMaximumLimit = 100;
    // A week: further ahead a calendar says little about today's charge.
    static constexpr qint64 kMaximumLookAheadHours = 7 * 24;

    bool operator==(const CalendarTriggerRule&) const = default;

    // The built-in "Travel Day" rule: travel words, a full charge, 12 hours ahead.
    static const CalendarTriggerRule& travel();

    // Why the rule cannot be kept (a limit or look-ahead out of range); empty when it is sound.
    // Rules are refused on this when read from storage or imported.
    QString problem() const;

    // Whether one of the keywords stands as a whole word in `text`.
    bool matches(const QString& text) const;

    void writeJson(contract::json::ObjectWriter& out) const;
    static CalendarTriggerRule readJson(contract::json::ObjectReader& in);
};

// Whether `keyword` (a word or a phrase), or one of its common plurals (an added "s" or "es", "ies"
// for a final "y" after a consonant), stands in `text` as a whole: the characters on both sides are
// not letters or digits. Case is ignored; blanks around the keyword are not part of it. An empty
// keyword matches nothing.
bool containsWholeWord(const QString& text, const QString& keyword);
