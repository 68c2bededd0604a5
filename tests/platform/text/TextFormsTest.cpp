#include "platform/text/TextForms.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

struct FixedCase {
    double value;
    int decimals;
    const char* text;
};

// The C format's rounding: an exact half goes to the even neighbour; anything else to the nearest.
TEST(TextFormsTest, FixedDecimalWritesWhatTheCFormatWrites) {
    const FixedCase cases[] = {
        {40.5, 0, "40"},
        {41.5, 0, "42"},
        {-40.5, 0, "-40"},
        {2.5, 0, "2"},
        {0.25, 1, "0.2"},
        {0.35, 1, "0.3"},
        {7.6, 0, "8"},
        {-7.6, 0, "-8"},
        {12.04, 1, "12.0"},
        {99.95, 1, "100.0"},
        {80, 1, "80.0"},
        {1234567.891, 1, "1234567.9"},
        {0, 0, "0"},
        {-0.4, 0, "-0"},
        {1e20, 0, "100000000000000000000"},
        {std::numeric_limits<double>::quiet_NaN(), 1, "nan"},
        {-std::numeric_limits<double>::infinity(), 0, "-inf"},
    };
    for (const FixedCase& c : cases)
        EXPECT_EQ(platform::fixedDecimal(c.value, c.decimals), QString::fromLatin1(c.text))
            << c.value << " with " << c.decimals << " decimals";
}

// A time of day in hours and minutes, never with the seconds that some locales' short form carries.
TEST(TextFormsTest, ShortTimeIsHoursAndMinutesInTheLocalesForm) {
    const QTime late(22, 0, 30);
    EXPECT_EQ(platform::shortTime(QLocale::c(), late), "22:00");
    EXPECT_EQ(platform::shortTime(QLocale(QLocale::German, QLocale::Germany), late), "22:00");
    // The twelve-hour form keeps its day-half mark, whatever blank the locale puts before it.
    const QString american = platform::shortTime(QLocale(QLocale::English, QLocale::UnitedStates), late);
    EXPECT_TRUE(american.startsWith(QStringLiteral("10:00")) && american.endsWith(QStringLiteral("PM")))
        << american.toStdString();
}

TEST(TextFormsTest, ValuesFromOutsideCannotForgeLinesOrDriveATerminal) {
    struct Case {
        QString value;
        const char* logged;
    };
    const Case cases[] = {
        {QStringLiteral("/Applications/Brenmoralix.app"), "/Applications/Brenmoralix.app"},
        {QStringLiteral("a\n[2026-01-01T00:00:00Z] forged"), "a\\x0a[2026-01-01T00:00:00Z] forged"},
        {QStringLiteral("\r\t\x1b[2J\x7f"), "\\x0d\\x09\\x1b[2J\\x7f"},
        {QStringLiteral("back\\slash\\x41"), "back\\\\slash\\\\x41"},
        {QString(QChar(0x2028)) + QChar(0x202e) + QStringLiteral("é🔋"), "\\u{2028}\\u{202e}é🔋"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::escapedForLog(c.value), QString::fromUtf8(c.logged)) << c.logged;
}

} // namespace
