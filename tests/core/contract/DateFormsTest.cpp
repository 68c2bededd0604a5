/*
 * Checks the conversions between a Date and its three written forms: seconds since 1970, seconds
 * since 2001 and ISO 8601 text in UTC. The number forms keep the fraction of a second, while the
 * text drops it. Readers return nothing for input they cannot represent exactly as specified, and
 * never a nearby date.
 */
#include "core/contract/DateForms.h"

#include "DateAt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

using namespace contract::dates;
using namespace std::chrono_literals;
using contracttest::at;

TEST(DateForms, TheTwoNumberFormsCountFromTheirOwnEpoch) {
    EXPECT_EQ(secondsSince1970(at(0)), 0.0);
    EXPECT_EQ(secondsSince2001(at(978307200)), 0.0);
    EXPECT_EQ(secondsSince2001(at(0)), -978307200.0);
    EXPECT_EQ(fromSecondsSince2001(0), at(978307200));
    // The fraction counts forward from the whole second below, so -1.5 is second -2 plus 500 ms.
    EXPECT_EQ(fromSecondsSince1970(-1.5), at(-2, 500ms));
}

TEST(DateForms, NumbersRoundTripExactlyWithTheirFraction) {
    // The comparisons are exact, so a conversion that cut the fraction instead of rounding it
    // could miss the original double.
    for (const double value : {1800000000.7, 1733270400.123456, -12.25, 0.001, 765432100.999999}) {
        const auto since1970 = fromSecondsSince1970(value);
        ASSERT_TRUE(since1970);
        EXPECT_EQ(secondsSince1970(*since1970), value);
        const auto since2001 = fromSecondsSince2001(value);
        ASSERT_TRUE(since2001);
        EXPECT_EQ(secondsSince2001(*since2001), value);
    }
}

TEST(DateForms, NumbersADateCannotHoldAreRefused) {
    // A signed 64-bit count of nanoseconds ends near 9.22e9 seconds, so 9.3e9 is just past it.
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300, -1e19, 9.3e9}) {
        EXPECT_EQ(fromSecondsSince1970(bad), std::nullopt) << bad;
        EXPECT_EQ(fromSecondsSince2001(bad), std::nullopt) << bad;
    }
    // Within range for 1970 but not once the 2001 offset is added.
    EXPECT_TRUE(fromSecondsSince1970(9.0e9));
    // 9.0e9 plus the offset of 978307200 is about 9.98e9, past the limit.
    EXPECT_EQ(fromSecondsSince2001(9.0e9), std::nullopt);
}

TEST(DateForms, Iso8601IsWrittenInUtcToTheWholeSecond) {
    EXPECT_EQ(toIso8601(at(1740816930)), QStringLiteral("2025-03-01T08:15:30Z"));
    EXPECT_EQ(toIso8601(at(1740816930, 999'999'999ns)), QStringLiteral("2025-03-01T08:15:30Z"));
    EXPECT_EQ(toIso8601(at(0)), QStringLiteral("1970-01-01T00:00:00Z"));
    // Half a second before the epoch belongs to 23:59:59; rounding towards zero would give 1970.
    EXPECT_EQ(toIso8601(at(-1, 500ms)), QStringLiteral("1969-12-31T23:59:59Z"));
    EXPECT_EQ(toIso8601(at(951782400)), QStringLiteral("2000-02-29T00:00:00Z"));
}

TEST(DateForms, Iso8601ReadsExactlyTheUtcForm) {
    struct Case {
        const char* text;
        std::optional<Date> expected;
    };
    // Even "+00:00", the same instant as "Z", is refused. 2024 has a 29 February, 2025 has none.
    const Case cases[] = {
        {"2025-03-01T08:15:30Z", at(1740816930)},    {"2025-03-01T09:15:30+01:00", std::nullopt},
        {"2025-03-01T08:15:30+00:00", std::nullopt}, {"2024-02-29T00:00:00Z", at(1709164800)},
        {"2025-03-01T08:15:30.5Z", std::nullopt},    {"2025-03-01T08:15:30", std::nullopt},
        {"2025-03-01 08:15:30Z", std::nullopt},      {"2025-02-29T00:00:00Z", std::nullopt},
        {"2025-13-01T00:00:00Z", std::nullopt},      {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-03-01T08:60:00Z", std::nullopt},      {"2025-03-01T08:15:30z", std::nullopt},
        {"2025-3-1T08:15:30Z", std::nullopt},        {"", std::nullopt},
        {" 2025-03-01T08:15:30Z", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fromIso8601(QString::fromLatin1(c.text)), c.expected) << c.text;
}

TEST(DateForms, Iso8601RoundTripLosesOnlyTheFraction) {
    const Date date = at(1733270400, 123ms);
    EXPECT_EQ(fromIso8601(toIso8601(date)), at(1733270400));
    EXPECT_EQ(fromIso8601(toIso8601(at(1733270400))), at(1733270400));
}
