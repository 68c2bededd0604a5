/*
 * Checks which remote charge-limit commands a RemoteCommandGate passes on, how it logs the others,
 * and what it remembers across a restart. Each test builds commands with a limit, target and time,
 * hands them to the gate with the channel they came by, and reads the limits that reached a
 * recording receiver. Time comes from a manual scheduler, so ages are exact and a minute passes
 * only when a test advances it. The preferences object carries the time of the last applied
 * command, so whether two gates share one decides whether the second knows what the first applied.
 */
#include "core/sync/RemoteCommandGate.h"

#include "core/contract/DateForms.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"
#include "tests/core/services/LogCapture.h"

#include <gtest/gtest.h>

namespace {

using devicesync::RemoteCommandGate;
using devicesync::Source;

class Applied final : public devicesync::RemoteCommands {
public:
    // The limit is dereferenced unchecked, so a command must carry one by the time it gets here;
    // `command()` always sets it.
    void apply(const SharedBatteryState& command, Source) override { limits.push_back(*command.remoteChargeLimit); }
    std::vector<double> limits;
};

// A gate wired for a Mac named MAC-B. It is given a pointer to `applied`, so a Gate must not be
// moved once built, and `applied` is declared before `gate` so that it is destroyed after it.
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

// The sender is left unset; a test about who sent a command fills in `senderDeviceID` itself.
SharedBatteryState command(double limit, std::optional<QString> target, std::optional<platform::WallTime> time) {
    SharedBatteryState state;
    state.remoteChargeLimit = limit;
    state.targetDeviceID = std::move(target);
    state.commandTimestamp = time;
    return state;
}

TEST(RemoteCommandGateTest, OnlyAFreshCommandForThisMacLaterThanTheLastOneIsApplied) {
    platform::ManualScheduler scheduler;
    // Read once and never advanced in this test, so the ages in the table hold exactly for every
    // case.
    const platform::WallTime now = scheduler.wallNow();
    using std::chrono::seconds;
    const QString self = QStringLiteral("MAC-B");
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        Source source;
        std::optional<QString> target;
        std::optional<platform::WallTime> time;
        bool applied;
        std::optional<QString> sender = std::nullopt;
    };
    // The rows pin the edges: 299.9 s old passes and 300 s does not, so the age limit itself is
    // already too old. Ahead of the clock, 60 s passes and 3600 s does not; the exact bound
    // between them is not tested. A missing target is accepted only from the record store, and a
    // command this Mac sent is refused even when its target and time are good.
    const std::vector<Case> cases{
        {"for this Mac over the network", Source::LocalNetwork, self, now, true},
        {"for another Mac", Source::LocalNetwork, QStringLiteral("MAC-C"), now, false},
        {"naming no Mac over the network", Source::LocalNetwork, std::nullopt, now, false},
        {"naming no Mac over Bluetooth", Source::Bluetooth, std::nullopt, now, false},
        {"in this Mac's own record", Source::Cloud, std::nullopt, now, true},
        {"without a time", Source::Cloud, std::nullopt, std::nullopt, false},
        {"300 s old", Source::LocalNetwork, self, now - seconds(300), false},
        {"299.9 s old", Source::LocalNetwork, self, now - milliseconds(299900), true},
        {"5 s ahead of this Mac's clock", Source::LocalNetwork, self, now + seconds(5), true},
        {"60 s ahead", Source::Cloud, std::nullopt, now + seconds(60), true},
        {"an hour ahead", Source::Cloud, std::nullopt, now + seconds(3600), false},
        {"sent by another Mac", Source::Cloud, std::nullopt, now, true, QStringLiteral("MAC-A")},
        {"sent by this Mac, read back from its record", Source::Cloud, std::nullopt, now, false, self},
        {"sent by this Mac over the network", Source::LocalNetwork, self, now, false, self},
    };
    for (const Case& c : cases) {
        // Fresh preferences for each case: most commands carry the same time, so with shared ones
        // the first accepted case would make the later ones fail as no newer than the last
        // applied.
        Gate gate(scheduler, std::make_shared<platform::MemoryPreferences>());
        SharedBatteryState sent = command(70, c.target, c.time);
        sent.senderDeviceID = c.sender;
        gate.gate->apply(sent, c.source);
        EXPECT_EQ(gate.applied.limits.size(), c.applied ? 1u : 0u) << c.what;
    }
}

// A peer may send refused commands as fast as it likes: each reason is written once, then counted,
// and the count written when its minute ends.
TEST(RemoteCommandGateTest, RefusalsAreWrittenOnceAndThenCountedAMinute) {
    platform::ManualScheduler scheduler;
    Gate gate(scheduler, std::make_shared<platform::MemoryPreferences>());
    LogCapture log;
    // Two reasons alternate, a wrong target and a missing time, which shows that each is counted
    // apart and that a change of reason does not start a new line.
    for (int i = 0; i < 1000; ++i) {
        gate.gate->apply(command(70, QStringLiteral("MAC-C"), scheduler.wallNow()), Source::LocalNetwork);
        gate.gate->apply(command(70, QStringLiteral("MAC-B"), std::nullopt), Source::LocalNetwork);
    }
    scheduler.runUntilIdle();
    // One line for each reason so far; the other 999 of each are only counted, as the minute has
    // not ended.
    EXPECT_EQ(log.captured().filter(QStringLiteral("Remote command ignored")).size(), 2);
    scheduler.advance(std::chrono::seconds(61));
    const QStringList lines = log.captured().filter(QStringLiteral("Remote command ignored"));
    // The two first lines plus one count for each reason: 1000 refusals are 1 written and 999
    // counted.
    ASSERT_EQ(lines.size(), 4) << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("999 more times in the last minute: it is not for this Mac")).size(), 1);
    EXPECT_EQ(lines.filter(QStringLiteral("999 more times in the last minute: it carries no command time")).size(), 1);
    // A quiet minute later, the next refusal is written in full again.
    gate.gate->apply(command(70, QStringLiteral("MAC-C"), scheduler.wallNow()), Source::LocalNetwork);
    // The count line has other words between "ignored" and the reason, so this matches just the
    // very first refusal and the new one.
    EXPECT_EQ(log.captured().filter(QStringLiteral("Remote command ignored: it is not for this Mac")).size(), 2);
    EXPECT_TRUE(gate.applied.limits.empty());
}

// A command may come by several channels at once: the log names the one that brought it first, and
// says nothing of a copy that came later.
TEST(RemoteCommandGateTest, TheChannelThatBroughtACommandFirstIsLogged) {
    const std::vector<std::pair<Source, QString>> channels{{Source::Cloud, QStringLiteral("the record store")},
                                                           {Source::LocalNetwork, QStringLiteral("the local network")},
                                                           {Source::Bluetooth, QStringLiteral("Bluetooth")}};
    for (const auto& [source, name] : channels) {
        // A new clock, gate and log for each channel, so that neither an earlier command nor its
        // log line can affect the next round.
        platform::ManualScheduler scheduler;
        Gate gate(scheduler, std::make_shared<platform::MemoryPreferences>());
        LogCapture log;
        const auto sent = command(70, QStringLiteral("MAC-B"), scheduler.wallNow());
        gate.gate->apply(sent, source);
        // The later copy always comes from the record store. In the first round that is the same
        // channel again, in the other two a different one; none may add a second line.
        gate.gate->apply(sent, Source::Cloud);
        scheduler.runUntilIdle();
        const QStringList accepted = log.captured().filter(QStringLiteral("Remote command accepted from "));
        ASSERT_EQ(accepted.size(), 1) << log.captured().join(u'\n').toStdString();
        EXPECT_TRUE(accepted[0].endsWith(QStringLiteral("accepted from ") + name)) << accepted[0].toStdString();
        EXPECT_EQ(gate.applied.limits, std::vector<double>{70});
    }
}

TEST(RemoteCommandGateTest, ACommandIsAppliedOnceEvenAfterARestart) {
    platform::ManualScheduler scheduler;
    // Both gates below get these same preferences, which is all that links them: the second stands
    // for the app after a restart.
    auto defaults = std::make_shared<platform::MemoryPreferences>();
    const platform::WallTime sent = scheduler.wallNow();
    const auto seventy = command(70, QStringLiteral("MAC-B"), sent);
    {
        Gate gate(scheduler, defaults);
        gate.gate->apply(seventy, Source::LocalNetwork);
        gate.gate->apply(seventy, Source::LocalNetwork);
        // The same command read from the record store after the network brought it.
        gate.gate->apply(seventy, Source::Cloud);
        // Fresh and with another limit, but dated a second before the one applied, so arriving
        // later does not help it.
        gate.gate->apply(command(60, QStringLiteral("MAC-B"), sent - std::chrono::seconds(1)), Source::LocalNetwork);
        EXPECT_EQ(gate.applied.limits, std::vector<double>{70});
    }
    // Ten seconds keep the commands well inside the 300 s age limit, so the refusals below come
    // from the remembered time and not from age.
    scheduler.advance(std::chrono::seconds(10));
    Gate restarted(scheduler, defaults);
    restarted.gate->apply(seventy, Source::LocalNetwork);
    restarted.gate->apply(command(75, QStringLiteral("MAC-B"), sent), Source::Cloud); // as late as the last
    // One millisecond later is enough, so the remembered time must survive storage without being
    // rounded to whole seconds.
    restarted.gate->apply(command(80, QStringLiteral("MAC-B"), sent + std::chrono::milliseconds(1)), Source::Cloud);
    // The new Gate has its own empty list, so a 70 or 75 here would mean the restart had let an
    // old command through.
    EXPECT_EQ(restarted.applied.limits, std::vector<double>{80});
}

// A command dated an hour ahead is refused and kept nowhere: the next real command still applies.
TEST(RemoteCommandGateTest, ACommandFromTheFutureDoesNotHoldBackTheNextOne) {
    platform::ManualScheduler scheduler;
    auto defaults = std::make_shared<platform::MemoryPreferences>();
    Gate gate(scheduler, defaults);
    const platform::WallTime now = scheduler.wallNow();
    gate.gate->apply(command(90, QStringLiteral("MAC-B"), now + std::chrono::hours(1)), Source::Cloud);
    // Had the refused time been stored, the command below, dated 1 s after `now`, would count as
    // earlier than one dated 3600 s after it and be refused.
    EXPECT_FALSE(defaults->doubleValue(RemoteCommandGate::kLastAppliedKey));
    scheduler.advance(std::chrono::seconds(1));
    gate.gate->apply(command(70, QStringLiteral("MAC-B"), scheduler.wallNow()), Source::Cloud);
    EXPECT_EQ(gate.applied.limits, std::vector<double>{70});
}

} // namespace
