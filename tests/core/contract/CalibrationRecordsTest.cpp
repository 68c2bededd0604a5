/*
 * Checks the calibration phase names, the JSON form of a slope point and the charge time estimate
 * against fixed expectations. The phases and the estimator are driven from tables, with the case
 * name or rejected string printed on a mismatch. The slope point goes through encode and decode,
 * and its text is also handed to Python for comparison with a golden file. Sample times come from
 * one helper, so the estimator cases can be read as plain minutes.
 */
#include "core/contract/CalibrationPhase.h"
#include "core/contract/ChargeDurationEstimator.h"

#include "ContractJsonSupport.h"

#include <gtest/gtest.h>

#include <chrono>

using contract::dates::Date;
using contracttest::pythonReadsSameAsGolden;

namespace {
// Takes fractional minutes and adds a fixed base; the rates in the table depend only on
// differences between samples, so the base cancels out.
Date minute(double m) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double, std::ratio<60>>(m)) +
                std::chrono::seconds(1733270400));
}
} // namespace

TEST(CalibrationPhase, NamesAreExactAndInOrder) {
    const char* names[] = {
        "idle", "chargingToFullFirst", "dischargingToLow", "chargingToFullSecond", "restingAtFull", "completed"};
    // Has to stop the test on a mismatch, since the loop indexes both arrays by the length of one.
    ASSERT_EQ(std::size(kAllCalibrationPhases), std::size(names));
    for (std::size_t index = 0; index < std::size(names); ++index) {
        EXPECT_EQ(rawValue(kAllCalibrationPhases[index]), QString::fromLatin1(names[index]));
        EXPECT_EQ(calibrationPhaseFromRawValue(QString::fromLatin1(names[index])), kAllCalibrationPhases[index]);
    }
    // Matching is exact: other capitals, a trailing space and the empty string all give no phase.
    for (const char* unknown : {"Idle", "IDLE", "idle ", "", "paused"})
        EXPECT_EQ(calibrationPhaseFromRawValue(QString::fromLatin1(unknown)), std::nullopt) << unknown;
}

TEST(SlopePoint, RoundTripsWithItsDateSince2001AndPythonAgrees) {
    // The fractions .25 and .5 are exact in binary, so the equality check below does not hinge on
    // decimal rounding.
    const SlopePoint point{contract::dates::fromSecondsSince2001(755000000.25).value(), 57.5};
    const auto text = contract::json::encode(point);
    ASSERT_TRUE(text);
    EXPECT_EQ(contract::json::decode<SlopePoint>(*text), point);
    EXPECT_TRUE(pythonReadsSameAsGolden(*text, QStringLiteral("slope_point.json")));

    EXPECT_FALSE(contract::json::decode<SlopePoint>(R"({"soc":57.5})"));
    // A date written as text is refused; the field has to be a number of seconds.
    EXPECT_FALSE(contract::json::decode<SlopePoint>(R"({"timestamp":"2025-03-01T08:15:30Z","soc":57.5})"));
}

TEST(ChargeDurationEstimator, Table) {
    const std::vector<SlopePoint> rising{{minute(0), 50}, {minute(10), 55}}; // 0.5 points a minute
    const std::vector<SlopePoint> risingWithNoiseBetween{{minute(0), 50}, {minute(3), 90}, {minute(10), 55}};
    const std::vector<SlopePoint> falling{{minute(0), 55}, {minute(10), 50}};
    const std::vector<SlopePoint> flat{{minute(0), 55}, {minute(10), 55}};
    const std::vector<SlopePoint> sameTime{{minute(5), 50}, {minute(5), 55}};
    const std::vector<SlopePoint> backwards{{minute(10), 50}, {minute(0), 55}};
    const std::vector<SlopePoint> slow{{minute(0), 50}, {minute(1000), 51}}; // 0.001 points a minute
    const std::vector<SlopePoint> one{{minute(0), 50}};

    struct Case {
        const char* name;
        double from, to;
        qint64 timeToFull;
        // Refers to the vectors above without copying them, so they must outlive the table.
        const std::vector<SlopePoint>& samples;
        qint64 expected;
    };
    const std::vector<SlopePoint> none;
    // With rising samples, 55 to 100 is 45 points at 0.5 a minute, hence 90; 55 to 55.2 takes 0.4
    // minutes and rounds up to 1. The slow samples need 2000 minutes for 2 points, over the 1440
    // of a day, so 180 is expected instead. The last two rows fix the order of checks: without a
    // usable rate the result is 180 even above the target.
    const Case cases[] = {
        {"system estimate to full", 40, 100, 90, none, 90},
        {"system estimate at 99", 40, 99, 90, none, 90},
        {"system estimate not for 80", 40, 80, 90, none, 180},
        {"system estimate 65535 ignored", 55, 100, 65535, rising, 90},
        {"system estimate 65534 used", 55, 100, 65534, rising, 65534},
        {"system estimate 0 ignored", 55, 100, 0, rising, 90},
        {"system estimate -1 ignored", 55, 100, -1, rising, 90},
        {"one sample", 40, 80, 0, one, 180},
        {"rate from samples", 55, 100, 0, rising, 90},
        {"only first and last count", 55, 100, 0, risingWithNoiseBetween, 90},
        {"rounded up", 55, 55.2, 0, rising, 1},
        {"falling", 55, 80, 0, falling, 180},
        {"flat", 55, 80, 0, flat, 180},
        {"same timestamps", 55, 80, 0, sameTime, 180},
        {"out of order", 55, 80, 0, backwards, 180},
        {"a day or more", 50, 52, 0, slow, 180},
        {"just under a day", 50, 51.439, 0, slow, 1439},
        {"already there", 80, 80, 0, rising, 0},
        {"above the target", 90, 80, 0, rising, 0},
        {"above the target but no rate", 90, 80, 0, one, 180},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChargeDurationEstimator::estimateMinutes(c.from, c.to, c.timeToFull, c.samples), c.expected)
            << c.name;
}
