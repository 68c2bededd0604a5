/*
 * Converts clock times to and from seconds counted from 1970 or 2001, and to and from ISO 8601
 * text. Both numeric forms go through one pair of helpers that count from 1970, and the 2001 form
 * adds or subtracts a fixed number of whole seconds on the clock. Numbers and text that give no
 * valid date come back as nothing.
 */
#include "core/contract/DateForms.h"

#include <QRegularExpression>

#include <chrono>
#include <cmath>

namespace contract::dates {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The clock counts nanoseconds in a signed 64-bit integer; keep a margin below its end.
constexpr double kLargestSeconds = 9.2e9;

// Rounds down rather than toward zero, so the fraction is never negative: a quarter second before
// 1970 splits into -1 and 0.75, which add up to -0.25.
double toSeconds(Date date) {
    const auto sinceEpoch = date.time_since_epoch();
    const auto whole = std::chrono::floor<seconds>(sinceEpoch);
    const auto fraction = duration_cast<nanoseconds>(sinceEpoch - whole);
    return static_cast<double>(whole.count()) + static_cast<double>(fraction.count()) / 1e9;
}

std::optional<Date> fromSeconds(double value) {
    if (!std::isfinite(value) || std::fabs(value) > kLargestSeconds)
        return std::nullopt;
    // Whole seconds and the fraction apart, so the fraction keeps its nanoseconds at any magnitude.
    const double whole = std::floor(value);
    // Rounding can give a full 1,000,000,000 nanoseconds; the addition below then simply carries
    // it into the next second.
    const auto fraction = static_cast<std::int64_t>(std::llround((value - whole) * 1e9));
    const auto sinceEpoch = seconds(static_cast<std::int64_t>(whole)) + nanoseconds(fraction);
    return Date(duration_cast<Date::duration>(sinceEpoch));
}

} // namespace

double secondsSince1970(Date date) {
    return toSeconds(date);
}

double secondsSince2001(Date date) {
    return toSeconds(date - seconds(static_cast<std::int64_t>(kSeconds1970To2001)));
}

std::optional<Date> fromSecondsSince1970(double seconds) {
    return fromSeconds(seconds);
}

std::optional<Date> fromSecondsSince2001(double value) {
    // The shift is done on the clock, not on the double, so the fraction is not rounded away.
    if (!std::isfinite(value) || std::fabs(value + kSeconds1970To2001) > kLargestSeconds)
        return std::nullopt;
    // The unshifted number passes through the clock too, so it must also be in range: -1e10 gets
    // past the check above, as about -9.02e9, but is refused here.
    const auto date = fromSeconds(value);
    if (!date)
        return std::nullopt;
    return *date + seconds(static_cast<std::int64_t>(kSeconds1970To2001));
}

QString toIso8601(Date date) {
    using namespace std::chrono;
    // Both steps round down, so the time of day stays within 0 to 23:59:59 even before 1970: one
    // nanosecond before 1970 prints as 1969-12-31T23:59:59Z.
    const auto wholeSeconds = floor<seconds>(date);
    const auto day = floor<days>(wholeSeconds);
    const year_month_day ymd(day);
    const hh_mm_ss time(wholeSeconds - day);
    return QString::asprintf("%04d-%02u-%02u"
                             "T"
                             "%02d:%02d:%02dZ",
                             static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                             static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()),
                             static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
}

std::optional<Date> fromIso8601(QStringView text) {
    using namespace std::chrono;
    static const QRegularExpression form(QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})Z$)"));
    const auto match = form.match(text.toString());
    if (!match.hasMatch())
        return std::nullopt;
    const auto number = [&](int group) { return match.capturedView(group).toInt(); };
    const year_month_day ymd{year(number(1)), month(static_cast<unsigned>(number(2))),
                             day(static_cast<unsigned>(number(3)))};
    const int hour = number(4), minute = number(5), second = number(6);
    // The pattern checks only the count of digits, so the calendar is checked here: 2025-02-30
    // fails ok(), and hour 24 and second 60 are refused as well.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    return time_point_cast<Date::duration>(sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second));
}

} // namespace contract::dates
