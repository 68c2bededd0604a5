#pragma once

#include "platform/clock/Scheduler.h"

#include <QString>
#include <QStringView>

#include <optional>

// The three ways our records write a date. Each record keeps its own form, fixed by its readers:
// the history file and the stored travel plans count seconds from 2001-01-01 00:00:00 UTC, the
// remote-command dictionary and the calibration preferences count from 1970-01-01 00:00:00 UTC, and
// the power-drain report writes ISO 8601 text in UTC to the whole second.
namespace contract::dates {

using Date = platform::WallTime;

// Seconds between 1970-01-01 and 2001-01-01, both UTC.
inline constexpr double kSeconds1970To2001 = 978307200.0;

double secondsSince1970(Date date);
double secondsSince2001(Date date);

// A number of seconds back to a date; nothing when it is not finite or lies beyond what a date can
// hold (about 292 years either side of 1970), so a hostile number cannot overflow the clock.
std::optional<Date> fromSecondsSince1970(double seconds);
std::optional<Date> fromSecondsSince2001(double seconds);

// "2025-03-01T08:15:30Z": the fraction of a second is dropped (rounded down, so a time just before
// midnight stays on its day).
QString toIso8601(Date date);
// Reads exactly that form, "YYYY-MM-DDTHH:MM:SSZ". Anything else (a fraction, an offset instead of
// "Z", a day that does not exist) is nothing.
std::optional<Date> fromIso8601(QStringView text);

} // namespace contract::dates
