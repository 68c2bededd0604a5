/*
 * Checks how ThermalMonitorService turns platform numbers into states and names, and how it passes
 * changes on to its callback. One test calls the source's handler by hand; another sends a change
 * from a simulated Mac through a channel to the monitor, with a manual scheduler deciding when it
 * arrives.
 */
#include "core/services/ThermalMonitorService.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/simmac/InProcessChannel.h"
#include "platform/simmac/SimulatedMac.h"
#include "platform/thermal/MachineThermalState.h"

#include <gtest/gtest.h>

using State = ThermalMonitorService::ThermalState;

namespace {

TEST(ThermalMonitorServiceTest, NamesAndPlatformNumbers) {
    const struct {
        // Numbers outside 0 to 3 fall back to nominal.
        int platform;
        State state;
        const char* name;
    } cases[] = {{0, State::nominal, "Nominal"},   {1, State::fair, "Fair"},       {2, State::serious, "Serious"},
                 {3, State::critical, "Critical"}, {4, State::nominal, "Nominal"}, {-1, State::nominal, "Nominal"}};
    for (const auto& c : cases) {
        EXPECT_EQ(ThermalMonitorService::fromPlatformState(c.platform), c.state) << c.platform;
        EXPECT_EQ(ThermalMonitorService::rawValue(c.state), QLatin1String(c.name));
        EXPECT_EQ(ThermalMonitorService::thermalStateFromRawValue(QLatin1String(c.name)), c.state);
    }
    // Names must match exactly: a different case, an empty text or a leading space gives no value,
    // with no fallback to nominal.
    for (const char* text : {"serious", "", "Hot", " Nominal"})
        EXPECT_EQ(ThermalMonitorService::thermalStateFromRawValue(QLatin1String(text)), std::nullopt) << text;
}

// A thermal source that announces whatever the test says, as often as it says.
class AnnouncingSource final : public platform::thermal::ThermalStateSource {
public:
    int state = 0;
    // The monitor has to set this when it is built, since the test calls it before startMonitoring
    // and calling an empty std::function throws.
    std::function<void(int)> handler;
    int currentState() override { return state; }
    void setChangeHandler(std::function<void(int)> h) override { handler = std::move(h); }
};

TEST(ThermalMonitorServiceTest, ReportsAtStartAndOnEveryNotification) {
    auto source = std::make_shared<AnnouncingSource>();
    QList<State> reports;
    {
        ThermalMonitorService monitor(source);
        source->handler(2); // before monitoring starts: dropped
        monitor.startMonitoring([&](State s) { reports.append(s); });
        EXPECT_EQ(reports, QList<State>{State::nominal});
        // A repeated state is reported again, and the unknown 9 arrives as nominal.
        source->handler(2);
        source->handler(2);
        source->handler(9);
        EXPECT_EQ(reports, (QList<State>{State::nominal, State::serious, State::serious, State::nominal}));
    }
    // The source is shared and lives on here, so a handler left in place could call into a
    // destroyed monitor.
    EXPECT_FALSE(source->handler) << "observation ends with the monitor";
}

TEST(ThermalMonitorServiceTest, FollowsTheSimulatedMac) {
    platform::ManualScheduler scheduler;
    platform::simmac::SimulatedMac mac(platform::simmac::SimulatedMacProfile::defaultProfile(), scheduler);
    ThermalMonitorService monitor(std::make_shared<platform::thermal::MachineThermalState>(
        std::make_shared<platform::simmac::InProcessChannel>(mac, scheduler)));
    QList<State> reports;
    monitor.startMonitoring([&](State s) { reports.append(s); });
    mac.setThermalState(3);
    // Runs the work the change has queued; the reports are read only after that.
    scheduler.runUntilIdle();
    EXPECT_EQ(reports, (QList<State>{State::nominal, State::critical}));
}

} // namespace
