#include "platform/thermal/ThermalZoneState.h"
#include "tests/support/PowerSupplyTestBed.h"
#include "tools/harness/EventLoopWait.h"

#include <gtest/gtest.h>

using namespace platform::thermal;

TEST(ThermalZoneStateTest, TheHottestZoneAgainstItsTripPointsGivesTheState) {
    PowerSupplyTestBed bed(PowerSupplyTestBed::Battery::Absent);
    ThermalZoneState zones;
    EXPECT_EQ(zones.currentState(), kThermalNominal) << "no zones, nothing to say";
    bed.addThermalZone(45000);
    const struct {
        int millidegrees;
        int state;
    } cases[] = {{45000, kThermalNominal}, {85000, kThermalFair}, {95000, kThermalSerious}, {105000, kThermalCritical}};
    for (const auto& c : cases) {
        bed.setZoneTemperature(c.millidegrees);
        EXPECT_EQ(zones.currentState(), c.state) << c.millidegrees;
    }
}

TEST(ThermalZoneStateTest, AZonesEventAnnouncesTheStateItLeadsTo) {
    PowerSupplyTestBed bed(PowerSupplyTestBed::Battery::Absent);
    bed.addThermalZone(45000);
    ThermalZoneState zones;
    std::optional<int> announced;
    zones.setChangeHandler([&announced](int state) { announced = state; });
    bed.setZoneTemperature(97000);
    ASSERT_TRUE(harness::waitFor([&announced] { return announced.has_value(); }, 20000));
    EXPECT_EQ(*announced, kThermalSerious);
}
