/*
 * Works out which hours of the week a charge rule covers, and also checks, describes and codes the
 * rule. isActiveAt answers for a single hour directly from the fields, while weekHours spreads the
 * same window over a 168-bit week that overlaps then intersects. Both split a window in the same
 * three ways (start before, equal to or after end), so a change to one must be made to the other.
 * Reading applies no range checks, so callers ask problem() separately.
 */
#include "core/contract/ChargeScheduleRule.h"

#include <QStringList>

#include <algorithm>
#include <set>

namespace {

constexpr int kHoursPerDay = 24;

bool isDay(qint64 day) {
    return day >= 1 && day <= 7;
}

// Sunday 0:00 gives bit 0 and Saturday 23:00 gives (7 - 1) * 24 + 23 = 167, the last one. The
// weekday must be 1 to 7 and the hour 0 to 23, because std::bitset::set throws for a position past
// the end.
int bit(qint64 weekday, qint64 hour) {
    return static_cast<int>((weekday - 1) * kHoursPerDay + hour);
}

// The day after `weekday`, Saturday wrapping to Sunday.
qint64 nextDay(qint64 weekday) {
    return weekday % 7 + 1;
}

} // namespace

// Reports the first problem met, days before hours before limit. Equal start and end hours pass,
// since they mean the whole day.
QString ChargeScheduleRule::problem() const {
    for (const qint64 day : daysOfWeek)
        if (!isDay(day))
            return QStringLiteral("day %1 is not a weekday number from 1 to 7").arg(day);
    if (startHour < 0 || startHour > 23)
        return QStringLiteral("start hour %1 is not from 0 to 23").arg(startHour);
    if (endHour < 0 || endHour > 24)
        return QStringLiteral("end hour %1 is not from 0 to 24").arg(endHour);
    if (chargeLimit < kMinimumLimit || chargeLimit > kMaximumLimit)
        return QStringLiteral("limit %1 is not from %2 to %3").arg(chargeLimit).arg(kMinimumLimit).arg(kMaximumLimit);
    return {};
}

bool ChargeScheduleRule::isActiveAt(int weekday, int hour) const {
    if (!isEnabled)
        return false;
    const auto holdsDay = [this](qint64 day) {
        return std::find(daysOfWeek.begin(), daysOfWeek.end(), day) != daysOfWeek.end();
    };
    if (startHour < endHour)
        return hour >= startHour && hour < endHour && holdsDay(weekday);
    if (startHour == endHour)
        return holdsDay(weekday);
    // Past midnight: the evening belongs to the rule's day, the early hours to the day after it.
    if (hour >= startHour)
        return holdsDay(weekday);
    // Before midnight's half is ruled out, so the rule's day is yesterday, with Sunday (1)
    // stepping back to Saturday (7). A Saturday 22 to 6 rule asked about Sunday at 3 passes 3 < 6
    // and looks for day 7.
    return hour < endHour && holdsDay(weekday == 1 ? 7 : weekday - 1);
}

ChargeScheduleRule::WeekHours ChargeScheduleRule::weekHours() const {
    WeekHours hours;
    if (!isEnabled)
        return hours;
    for (const qint64 day : daysOfWeek) {
        // A rule that was read but not checked can hold other day numbers, which would give
        // positions outside the week.
        if (!isDay(day))
            continue;
        if (startHour < endHour) {
            // The cap stops an end hour above 24 from setting the next day's bits.
            for (qint64 h = startHour; h < std::min<qint64>(endHour, kHoursPerDay); ++h)
                hours.set(bit(day, h));
        } else if (startHour == endHour) {
            for (qint64 h = 0; h < kHoursPerDay; ++h)
                hours.set(bit(day, h));
        } else {
            for (qint64 h = std::max<qint64>(startHour, 0); h < kHoursPerDay; ++h)
                hours.set(bit(day, h));
            // The early hours go to the following day: Saturday 22 to 6 sets bits 166 and 167,
            // then wraps to Sunday's bits 0 to 5.
            for (qint64 h = 0; h < endHour; ++h)
                hours.set(bit(nextDay(day), h));
        }
    }
    return hours;
}

bool ChargeScheduleRule::overlaps(const ChargeScheduleRule& other) const {
    // A Monday 22 to 6 rule and a Tuesday 5 to 8 rule share bit 53, Tuesday 5:00. A disabled rule
    // has no bits, so it overlaps nothing.
    return (weekHours() & other.weekHours()).any();
}

QString ChargeScheduleRule::daysDisplayString() const {
    // Comparing as sets ignores order and repeats, so 7, 1, 1 still reads as "Weekends".
    const std::set<qint64> days(daysOfWeek.begin(), daysOfWeek.end());
    if (days == std::set<qint64>{1, 2, 3, 4, 5, 6, 7})
        return QStringLiteral("Every day");
    if (days == std::set<qint64>{2, 3, 4, 5, 6})
        return QStringLiteral("Weekdays");
    if (days == std::set<qint64>{1, 7})
        return QStringLiteral("Weekends");
    static const char* const kNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::vector<qint64> sorted = daysOfWeek;
    std::sort(sorted.begin(), sorted.end());
    QStringList names;
    // A number outside 1 to 7 is shown as it is, since it has no entry in kNames.
    for (const qint64 day : sorted)
        names.append(isDay(day) ? QString::fromLatin1(kNames[day - 1]) : QString::number(day));
    return names.join(QStringLiteral(", "));
}

QString ChargeScheduleRule::hourLabel(qint64 hour) {
    // The remainder keeps the sign of a negative hour, hence the added 24: -1 becomes 23, shown as
    // "11 PM".
    const qint64 h = ((hour % 24) + 24) % 24;
    if (h == 0)
        return QStringLiteral("12 AM");
    if (h == 12)
        return QStringLiteral("12 PM");
    return h < 12 ? QStringLiteral("%1 AM").arg(h) : QStringLiteral("%1 PM").arg(h - 12);
}

QString ChargeScheduleRule::timeRangeString() const {
    return hourLabel(startHour) + QStringLiteral(" \u2013 ") + hourLabel(endHour);
}

void ChargeScheduleRule::writeJson(contract::json::ObjectWriter& out) const {
    out.uuid(QStringLiteral("id"), id);
    out.string(QStringLiteral("name"), name);
    out.integers(QStringLiteral("daysOfWeek"), daysOfWeek);
    out.integer(QStringLiteral("startHour"), startHour);
    out.integer(QStringLiteral("endHour"), endHour);
    out.integer(QStringLiteral("chargeLimit"), chargeLimit);
    // Without a target the key is left out, which optionalInteger reads back as nothing.
    if (dischargeTarget)
        out.integer(QStringLiteral("dischargeTarget"), *dischargeTarget);
    out.boolean(QStringLiteral("isEnabled"), isEnabled);
}

// After a failed member the remaining fields get empty values, so the rule means something only if
// the reader is still ok().
ChargeScheduleRule ChargeScheduleRule::readJson(contract::json::ObjectReader& in) {
    ChargeScheduleRule rule;
    rule.id = in.uuid(u"id");
    rule.name = in.string(u"name");
    rule.daysOfWeek = in.integers(u"daysOfWeek");
    rule.startHour = in.integer(u"startHour");
    rule.endHour = in.integer(u"endHour");
    rule.chargeLimit = in.integer(u"chargeLimit");
    rule.dischargeTarget = in.optionalInteger(u"dischargeTarget");
    rule.isEnabled = in.boolean(u"isEnabled");
    return rule;
}
