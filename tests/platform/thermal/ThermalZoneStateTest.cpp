#include "platform/thermal/ThermalZoneState.h"
#include "tests/support/PowerSupplyTestBed.h"
#include "tools/harness/EventLoopWait.h"

#include <gtest/gtest.h>

using namespace platform::thermal;

namespace {

const struct {
    int millidegrees;
    int state;
} kStates[] = {{45000, kThermalNominal}, {85000, kThermalFair}, {95000, kThermalSerious}, {105000, kThermalCritical}};

} // namespace

TEST(ThermalZoneStateTest, TheHottestZoneAgainstItsTripPointsGivesTheState) {
    PowerSupplyTestBed bed(PowerSupplyTestBed::Battery::Absent);
    ThermalZoneState zones;
    EXPECT_EQ(zones.currentState(), kThermalNominal) << "no zones, nothing to say";
    EXPECT_FALSE(zones.hasSensor());
    bed.addThermalZone(45000);
    EXPECT_TRUE(zones.hasSensor());
    for (const auto& c : kStates) {
        bed.setZoneTemperature(c.millidegrees);
        EXPECT_EQ(zones.currentState(), c.state) << c.millidegrees;
    }
}

// Without zones, the hardware monitors' temperatures against their own limits; beside a zone they
// are left out, the zone being the firmware's own view.
TEST(ThermalZoneStateTest, AMachineWithoutZonesIsReadFromItsHardwareMonitors) {
    PowerSupplyTestBed bed(PowerSupplyTestBed::Battery::Absent);
    ThermalZoneState sensors;
    bed.addHardwareMonitor(45000);
    EXPECT_TRUE(sensors.hasSensor());
    for (const auto& c : kStates) {
        bed.setMonitorTemperature(c.millidegrees);
        EXPECT_EQ(sensors.currentState(), c.state) << c.millidegrees;
    }
    bed.addThermalZone(45000);
    EXPECT_EQ(sensors.currentState(), kThermalNominal);
}

// A zone that sends no event when only its temperature moves is found out by the next look, which
// announces a change and nothing else.
TEST(ThermalZoneStateTest, ALookAgainAnnouncesAChangeNoEventAnnounced) {
    PowerSupplyTestBed bed(PowerSupplyTestBed::Battery::Absent);
    bed.addThermalZone(45000);
    ThermalZoneState zones;
    QList<int> announced;
    zones.setChangeHandler([&announced](int state) { announced.append(state); });
    EXPECT_EQ(zones.currentState(), kThermalNominal);
    zones.lookAgain();
    bed.setZoneTemperature(100000, false);
    zones.lookAgain();
    zones.lookAgain();
    bed.setZoneTemperature(45000, false);
    zones.lookAgain();
    EXPECT_EQ(announced, QList<int>({kThermalSerious, kThermalNominal}));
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
