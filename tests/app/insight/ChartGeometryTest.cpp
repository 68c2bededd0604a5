/*
 * Pins down the arithmetic behind the insight charts by calling free functions with plain numbers
 * and an area size, with no window or QML involved. The line charts turn readings into points
 * whose y grows downwards, so a high value has a small y. The bar function turns a percentage into
 * a height, and the Sankey layout turns watts into node rectangles and the bands that join them.
 * Most checks use exact worked values; one sweep tries many combinations of readings against the
 * card's bounds instead.
 */
#include "Brenmoralix/pages/insight/ChartGeometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace chartGeometry;

TEST(Sparkline, LowestOnTheBottomHighestOnTheTopOverAtLeastOnePoint) {
    const QSizeF area(300, 80);
    // Fewer than two values make no line, and the result is empty rather than a single point.
    EXPECT_TRUE(sparklinePoints({}, area).empty());
    EXPECT_TRUE(sparklinePoints({55}, area).empty());

    const auto rising = sparklinePoints({40, 60}, area);
    ASSERT_EQ(rising.size(), 2u);
    EXPECT_EQ(rising[0], QPointF(0, 80));
    EXPECT_EQ(rising[1], QPointF(300, 0));

    // Equal values have a range of zero; the one-point minimum range keeps the division defined
    // and puts each value at the bottom, y = 80.
    const auto flat = sparklinePoints(std::vector<double>(30, 80), area);
    ASSERT_EQ(flat.size(), 30u);
    for (const QPointF& point : flat)
        EXPECT_EQ(point.y(), 80) << "a flat line lies on the bottom edge";
    EXPECT_EQ(flat.back().x(), 300);

    // The range is 0.5 but counts as 1, so 80.5 rises half of the 80-point height, to y = 40. As
    // the middle one of three values it sits at x = 150.
    const auto close = sparklinePoints({80, 80.5, 80.25}, area);
    EXPECT_EQ(close[1], QPointF(150, 40)) << "half a point of a one-point range";
}

TEST(ThermalWave, HotterStatesHigherUnknownNamesAsNominal) {
    // Five states leave four gaps, so they stand 400 / 4 = 100 apart. The y values are fractions
    // of the height from the top: Nominal at 0.8 × 220 = 176, Critical at 0.1 × 220 = 22.
    const auto points = thermalWavePoints({"Nominal", "Fair", "Serious", "Critical", "Melting"}, QSizeF(400, 220));
    ASSERT_EQ(points.size(), 5u);
    const double expected[] = {0.8, 0.6, 0.3, 0.1, 0.8};
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_DOUBLE_EQ(points[i].y(), 220 * expected[i]) << i;
        EXPECT_DOUBLE_EQ(points[i].x(), 100.0 * double(i)) << i;
    }
    EXPECT_TRUE(thermalWavePoints({"Fair"}, QSizeF(400, 220)).empty());
}

TEST(TemperatureLine, OutOfScaleTemperaturesSitOnTheEdgeAndAreMarked) {
    // The scale runs from 20 to 50 degrees over 300 points, 10 points a degree, so 35 lies at 150.
    // The two ends are still on the scale and are not marked; 55 and 10 land on the same edges but
    // are.
    const struct {
        double temperature;
        double y;
        bool clamped;
    } cases[] = {{20, 300, false}, {35, 150, false}, {50, 0, false}, {55, 0, true}, {10, 300, true}};
    std::vector<double> temperatures;
    for (const auto& c : cases)
        temperatures.push_back(c.temperature);
    const auto points = temperaturePoints(temperatures, QSizeF(400, 300));
    ASSERT_EQ(points.size(), std::size(cases));
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_DOUBLE_EQ(points[i].position.y(), cases[i].y) << cases[i].temperature;
        EXPECT_EQ(points[i].clamped, cases[i].clamped) << cases[i].temperature;
    }
}

TEST(RetentionBar, HeightKeptWithinItsTrack) {
    // The full track is 140 high, so 90 gives 126. Values over 100 or below 0 stop at the ends,
    // and NaN, which compares false with everything, must still come out as 0.
    const struct {
        double health;
        double height;
    } cases[] = {{100, 140}, {90, 126}, {103, 140}, {0, 0}, {-4, 0}, {NAN, 0}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(retentionBarHeight(c.health), c.height) << c.health;
}

TEST(Sankey, SplitModeBandsFollowTheWattsAtHeight240) {
    // With 12 points kept free above and below, 216 points stand for the adapter's 60 W: 40 W
    // takes 144 and 20 W takes 72.
    const auto layout = sankeyLayout(60, 20, true, QStringLiteral("AC"), 40, QSizeF(600, 240));
    ASSERT_TRUE(layout.split);
    // The source is as high as both bands and the 10-point gap between them, 144 + 10 + 72 = 226,
    // and is centred: (240 - 226) / 2 = 7.
    EXPECT_EQ(layout.source.rect, QRectF(76, 7, 16, 226));
    ASSERT_EQ(layout.destinations.size(), 2u);
    EXPECT_EQ(layout.destinations[0].rect, QRectF(508, 12, 16, 144));
    EXPECT_EQ(layout.destinations[1].rect, QRectF(508, 166, 16, 72));
    EXPECT_EQ(layout.destinations[0].watts, 40);
    EXPECT_EQ(layout.destinations[1].name, "Charging");
    ASSERT_EQ(layout.bands.size(), 2u);
    EXPECT_DOUBLE_EQ(layout.bands[0].sourceTop, 7);
    EXPECT_DOUBLE_EQ(layout.bands[0].sourceBottom, 151);
    // The second band leaves the source below the first one and the gap: 7 + 144 + 10 = 161.
    EXPECT_DOUBLE_EQ(layout.bands[1].sourceTop, 161);
    EXPECT_DOUBLE_EQ(layout.bands[1].destinationBottom, 238);
}

TEST(Sankey, SingleFlowOnMainsAndOnBattery) {
    // The first case is charging, but at 0.5 W, too little to split the flow. The Unknown source
    // with no adapter watts is drawn as the battery.
    const struct {
        double ac, battery;
        bool charging;
        const char* source;
        std::optional<double> load;
        const char* name;
        // These differ on mains: the source shows the adapter's watts, 60, while the system shows
        // the measured load, 21.
        double sourceWatts, systemWatts;
        const char* color;
    } cases[] = {
        {60, 0.5, true, "AC", 21, "AC Adapter", 60, 21, "blue"},
        {0, 8, false, "Battery", 8, "Battery", 8, 8, "orange"},
        {0, 8, false, "Unknown", 8, "Battery", 8, 8, "orange"},
        {45, 0, false, "AC", 12, "AC Adapter", 45, 12, "blue"},
    };
    for (const auto& c : cases) {
        const auto layout =
            sankeyLayout(c.ac, c.battery, c.charging, QString::fromLatin1(c.source), c.load, QSizeF(600, 240));
        EXPECT_FALSE(layout.split) << c.source;
        EXPECT_EQ(layout.source.name, c.name);
        EXPECT_EQ(layout.source.rect, QRectF(76, 12, 16, 216));
        EXPECT_EQ(layout.source.watts, c.sourceWatts);
        ASSERT_EQ(layout.destinations.size(), 1u);
        EXPECT_EQ(layout.destinations[0].watts, c.systemWatts);
        EXPECT_EQ(layout.bands.at(0).color, c.color);
    }
    // The threshold is strict, so exactly 0.5 W does not count, and either reading above it is
    // enough on its own.
    EXPECT_FALSE(hasPowerFlow(0.5, 0.5));
    EXPECT_TRUE(hasPowerFlow(0.51, 0));
    EXPECT_TRUE(hasPowerFlow(0, 0.51));
}

// On mains with no measured load the adapter's rating sizes nothing: no system node and no band to it.
// Charging, the battery's band alone, from a source node as high as it.
TEST(Sankey, WithoutAMeasuredLoadNoSystemIsDrawn) {
    const auto idle = sankeyLayout(96, 0, false, QStringLiteral("AC"), std::nullopt, QSizeF(600, 240));
    EXPECT_EQ(idle.source.name, "AC Adapter");
    EXPECT_TRUE(idle.destinations.empty());
    EXPECT_TRUE(idle.bands.empty());

    const auto charging = sankeyLayout(60, 20, true, QStringLiteral("AC"), std::nullopt, QSizeF(600, 240));
    EXPECT_TRUE(charging.split);
    ASSERT_EQ(charging.destinations.size(), 1u);
    EXPECT_EQ(charging.destinations[0].name, "Charging");
    // The height is 20 / 60 × 216 = 72, and centring gives (240 - 72) / 2 = 84 for the top and 156
    // for the bottom.
    EXPECT_EQ(charging.destinations[0].rect, QRectF(508, 84, 16, 72)) << "20 W of 60 W, centred";
    EXPECT_EQ(charging.source.rect, QRectF(76, 84, 16, 72));
    ASSERT_EQ(charging.bands.size(), 1u);
    EXPECT_DOUBLE_EQ(charging.bands[0].sourceTop, 84);
    EXPECT_DOUBLE_EQ(charging.bands[0].destinationBottom, 156);
}

// Whatever the readings, every node and band stays inside the card, and each band is at least 4
// points high.
TEST(Sankey, EverythingStaysInsideTheCard) {
    // Includes zero, values around the half-watt threshold, and batteries drawing far more than
    // the adapter gives, where a plain share of the adapter's watts would outgrow the card.
    const double readings[] = {0, 0.3, 0.6, 0.9, 1, 5, 20, 60, 96, 140, 1000};
    for (double height : {240.0, 60.0}) {
        for (double ac : readings) {
            for (double battery : readings) {
                // Each pair is tried without a measured load and with one equal to the adapter's
                // watts, which leaves nothing over for the battery.
                for (const std::optional<double> load : {std::optional<double>(), std::optional<double>(ac)}) {
                    const auto layout =
                        sankeyLayout(ac, battery, true, QStringLiteral("AC"), load, QSizeF(600, height));
                    std::vector<QRectF> rects{layout.source.rect};
                    for (const auto& node : layout.destinations)
                        rects.push_back(node.rect);
                    for (const QRectF& rect : rects) {
                        EXPECT_GE(rect.top(), 0) << ac << " W, " << battery << " W";
                        // The small allowance takes up floating-point rounding in the summed
                        // heights.
                        EXPECT_LE(rect.bottom(), height + 1e-9) << ac << " W, " << battery << " W";
                    }
                    for (const auto& band : layout.bands) {
                        EXPECT_GE(band.sourceBottom - band.sourceTop, 4 - 1e-9) << ac << " W, " << battery << " W";
                        EXPECT_GE(band.sourceTop, 0);
                        EXPECT_LE(band.destinationBottom, height + 1e-9);
                    }
                }
            }
        }
    }
    // An adapter under a watt charging a battery at 5 W: the charging band takes most of the card.
    const auto weak = sankeyLayout(0.6, 5, true, QStringLiteral("AC"), 0, QSizeF(600, 240));
    ASSERT_TRUE(weak.split);
    EXPECT_NEAR(weak.destinations[0].rect.height(), 4, 1e-9);
    // The system band keeps its minimum of 4, and charging is held to the remaining 216 - 4 = 212;
    // in proportion, 5 W of 0.6 W would ask for 1800.
    EXPECT_NEAR(weak.destinations[1].rect.height(), 212, 1e-9);
}

} // namespace
