/*
 * Drives a simulated Mac's thermal state under a manual clock and checks what reaches the change
 * handler: repeats and unknown values arrive unfiltered and in order once the clock has run until
 * idle.
 */
#include "platform/clock/ManualScheduler.h"
#include "platform/simmac/InProcessChannel.h"
#include "platform/thermal/MachineThermalState.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::simmac;
using namespace platform::machine;
using namespace platform::thermal;

TEST(ThermalState, ReportsEveryAnnouncementWithTheStateAsTheMachineHasIt) {
    ManualScheduler clock;
    SimulatedMac mac(SimulatedMacProfile::defaultProfile(), clock);
    MachineThermalState thermal(std::make_shared<InProcessChannel>(mac, clock));
    EXPECT_EQ(thermal.currentState(), kThermalNominal);

    std::vector<int> reports;
    thermal.setChangeHandler([&](int state) { reports.push_back(state); });
    mac.setThermalState(kThermalSerious);
    mac.setThermalState(kThermalSerious);
    mac.setThermalState(7); // outside the platform's four: passed on as it is
    clock.runUntilIdle();
    EXPECT_EQ(reports, (std::vector<int>{kThermalSerious, kThermalSerious, 7}));
    EXPECT_EQ(thermal.currentState(), 7);

    // An empty handler replaces the recording one, so the next change moves no count: reports
    // stays at three.
    thermal.setChangeHandler({});
    mac.setThermalState(kThermalNominal);
    clock.runUntilIdle();
    EXPECT_EQ(reports.size(), 3u);
}
