#pragma once

#include "core/contract/JsonCoding.h"

#include <QString>
#include <QUuid>

#include <bitset>
#include <optional>
#include <vector>

// One weekday-and-hour rule: on its days, from its start hour to its end hour, hold the charge at
// its limit and, as the window opens, discharge down to its target.
//
// Days are numbered 1 = Sunday ... 7 = Saturday. The end hour is exclusive; an end below the start
// runs past midnight into the next day (a Monday 22 to 6 rule holds from Monday 22:00 to Tuesday
// 06:00), and an end equal to the start covers the whole of each day.
struct ChargeScheduleRule {
    QUuid id;
    QString name;
    std::vector<qint64> daysOfWeek;
    qint64 startHour = 0;
    qint64 endHour = 0;
    qint64 chargeLimit = 80;
    std::optional<qint64> dischargeTarget;
    bool isEnabled = true;

    static constexpr qint64 kMinimumLimit = 20;
    static constexpr qint64 kMaximumLimit = 100;
    static constexpr int kHoursPerWeek = 7 * 24;
    // Hour h of weekday d (1 = Sunday) is bit (d - 1) * 24 + h.
    using WeekHours = std::bitset<kHoursPerWeek>;

    bool operator==(const ChargeScheduleRule&) const = default;

    // Why the rule cannot be kept (a day outside 1 to 7, an hour or a limit out of range); empty
    // when it is sound. Rules are refused on this when read from storage; the service, which only
    // keeps the list, reads a record's rules with its own narrower check.
    QString problem() const;

    // Whether the rule holds at hour `hour` (0 to 23) of weekday `weekday`.
    bool isActiveAt(int weekday, int hour) const;
    // Every hour of the week the rule holds; nothing for a disabled rule.
    WeekHours weekHours() const;
    // Whether two enabled rules hold at some same hour of the week.
    bool overlaps(const ChargeScheduleRule& other) const;

    // "Every day", "Weekdays", "Weekends" or the day names ("Sun, Tue, Thu").
    QString daysDisplayString() const;
    // "9 AM – 6 PM".
    QString timeRangeString() const;
    // One hour of the day as the rules show it: "12 AM", "9 AM", "12 PM", "6 PM" (24 reads as 0).
    static QString hourLabel(qint64 hour);

    // The one JSON form of a rule, for the stored list, the settings record's rule text and the
    // service's reading of it. Reading checks the members' presence and types only.
    void writeJson(contract::json::ObjectWriter& out) const;
    static ChargeScheduleRule readJson(contract::json::ObjectReader& in);
};
