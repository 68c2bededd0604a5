#pragma once

#include <QByteArray>
#include <QLocale>
#include <QString>
#include <QTime>

#include <optional>

// The text forms the programs share: how a number is written in log lines and identifiers, and how
// bytes from outside are read as text.
namespace platform {

// The shortest text that reads back to the same double. Whole numbers keep ".0" ("80.0", "78.5"),
// very large or small magnitudes take the exponent form ("1e+16"); "nan", "inf" and "-inf" as such.
QString decimalText(double value);

// The value with `decimals` digits after the point, as the C format "%.<decimals>f" writes it in the
// "C" locale: a point whatever the user's locale, no grouping, and an exact half rounded to even
// (40.5 gives "40", 41.5 gives "42"), where Qt's own formatting would round it away from zero.
QString fixedDecimal(double value, int decimals);

// The time in hours and minutes, in the locale's short form ("22:00", "10:00 PM"). Some locales'
// short form carries the seconds (the "C" locale's is "HH:mm:ss"), which a time of day the pages
// show ("~22:00") does not want.
QString shortTime(const QLocale& locale, const QTime& time);

// The bytes as UTF-8 text; nothing when they are not valid UTF-8 (never a text with replacement
// characters in it).
std::optional<QString> decodeStrictUtf8(const QByteArray& bytes);

// A value that came from outside (a path, a name a peer chose) made safe to put in a log line:
// control characters, line and paragraph separators and direction overrides become "\xNN" or
// "\u{NNNN}", and a backslash is doubled, so no value can forge a line or drive a terminal.
QString escapedForLog(const QString& value);

} // namespace platform
