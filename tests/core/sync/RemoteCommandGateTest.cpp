#include "core/sync/RemoteCommandGate.h"

#include "core/contract/DateForms.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

namespace {

using devicesync::RemoteCommandGate;
using devicesync::Source;

class Applied final : public devicesync::RemoteCommands {
public:
    void apply(const SharedBatteryState& command, Source) override { limits.push_back(*command.remoteChargeLimit); }
    std::vector<double> limits;
};

struct Gate {
    Gate(platform::ManualScheduler& scheduler, std::shared_ptr<platform::Preferences> defaults) {
        RemoteCommandGate::Collaborators c;
        c.scheduler = &scheduler;
        c.defaults = std::move(defaults);
        c.currentDeviceID = [] { return QStringLiteral("MAC-B"); };
        c.accepted = &applied;
        gate = std::make_unique<RemoteCommandGate>(c);
    }
    Applied applied;
    std::unique_ptr<RemoteCommandGate> gate;
};

SharedBatteryState command(double limit, std::optional<QString> target, std::optional<platform::WallTime> time) {
    SharedBatteryState state;
    state.remoteChargeLimit = limit;
    state.targetDeviceID = std::move(target);
    state.commandTimestamp = time;
    return state;
}

TEST(RemoteCommandGateTest, OnlyAFreshCommandForThisMacLaterThanTheLastOneIsApplied) {
    platform::ManualScheduler scheduler;
    const platform::WallTime now = scheduler.wallNow();
    using std::chrono::seconds;
    const QString self = QStringLiteral("MAC-B");
    struct Case {
        const char* what;
        Source source;
        std::optional<QString> target;
        std::optional<platform::WallTime> time;
        bool applied;
    };
    const std::vector<Case> cases{
        {"for this Mac over the network", Source::LocalNetwork, self, now, true},
        {"for another Mac", Source::LocalNetwork, QStringLiteral("MAC-C"), now, false},
        {"naming no Mac over the network", Source::LocalNetwork, std::nullopt, now, false},
        {"naming no Mac over Bluetooth", Source::Bluetooth, std::nullopt, now, false},
        {"in this Mac's own record", Source::Cloud, std::nullopt, now, true},
        {"without a time", Source::Cloud, std::nullopt, std::nullopt, false},
        {"300 s old", Source::LocalNetwork, self, now - seconds(300), false},
        {"299 s old", Source::LocalNetwork, self, now - seconds(299), true},
    };
    for (const Case& c : cases) {
        Gate gate(scheduler, std::make_shared<platform::MemoryPreferences>());
        gate.gate->apply(command(70, c.target, c.time), c.source);
        EXPECT_EQ(gate.applied.limits.size(), c.applied ? 1u : 0u) << c.what;
    }
}

TEST(RemoteCommandGateTest, ACommandIsAppliedOnceEvenAfterARestart) {
    platform::ManualScheduler scheduler;
    auto defaults = std::make_shared<platform::MemoryPreferences>();
    const platform::WallTime sent = scheduler.wallNow();
    const auto seventy = command(70, QStringLiteral("MAC-B"), sent);
    {
        Gate gate(scheduler, defaults);
        gate.gate->apply(seventy, Source::LocalNetwork);
        gate.gate->apply(seventy, Source::LocalNetwork);
        // The same command read from the record store after the network brought it.
        gate.gate->apply(seventy, Source::Cloud);
        gate.gate->apply(command(60, QStringLiteral("MAC-B"), sent - std::chrono::seconds(1)), Source::LocalNetwork);
        EXPECT_EQ(gate.applied.limits, std::vector<double>{70});
    }
    scheduler.advance(std::chrono::seconds(10));
    Gate restarted(scheduler, defaults);
    restarted.gate->apply(seventy, Source::LocalNetwork);
    restarted.gate->apply(command(80, QStringLiteral("MAC-B"), sent + std::chrono::milliseconds(1)), Source::Cloud);
    EXPECT_EQ(restarted.applied.limits, std::vector<double>{80});
}

} // namespace
