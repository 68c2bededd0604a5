/*
 * Drives a NativeLimitWatch against a simulated Mac on a manual clock and counts how often it asks
 * for the native limit to be adopted. start() builds the watch from the machine profile a test
 * picks; the tests then raise its signals, which are the macOS notification, a change in the
 * watched folder and the 5 s poll. The hooks read force and lastWrite from the fixture when
 * called, so a test can change them while the watch runs. Time moves through the clock alone,
 * which makes the poll and the write window exact to the hundredth of a second.
 */
#include "BrenmoralixDaemon/control/NativeLimitWatch.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/power/MachinePower.h"
#include "platform/simmac/InProcessChannel.h"
#include "platform/simmac/SimulatedMac.h"
#include "platform/sysinfo/ProfileSystemInfo.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

using platform::simmac::SimulatedMac;

// The watch on the simulated Mac (its notifications and console user), with a folder watch the
// test triggers and a service that counts adoptions.
class NativeLimitWatchTest : public ::testing::Test {
protected:
    NativeLimitWatchTest()
        : mac(*platform::simmac::SimulatedMacProfile::named("apple-silicon"), clock),
          channel(std::make_shared<platform::simmac::InProcessChannel>(mac, clock)),
          folder(std::make_shared<platform::ManualFolderWatch>()), notifications(channel), consoleUser(channel) {
        // A users folder other than /Users, so the watched path can match only if the home folder
        // was looked up and not assumed.
        mac.setUsersFolder(QStringLiteral("/srv/Users"));
    }

    // The defaults are the lowest version the watch starts on, with the Apple silicon flag set, so
    // a test without arguments gets a running watch.
    void start(platform::OperatingSystemVersion os = {26, 4, 0}, std::optional<std::int64_t> arm64 = 1) {
        platform::MachineProfile machine;
        machine.operatingSystemVersion = os;
        machine.appleSiliconFlag = arm64;
        systemInfo = std::make_unique<platform::ProfileSystemInfo>(machine);
        watch = std::make_unique<NativeLimitWatch>(
            NativeLimitWatch::Links{.scheduler = clock,
                                    .notifications = notifications,
                                    .folderWatch = *folder,
                                    .consoleUser = consoleUser,
                                    .systemInfo = *systemInfo,
                                    .log = [this](const QString& line) { log << line; }},
            NativeLimitWatch::Hooks{.adoptsNativeLimit = [this] { return force; },
                                    .lastNativeLimitWriteTime = [this] { return lastWrite; },
                                    .nativeLimitMayHaveChanged = [this] { ++adoptions; }});
        watch->start();
    }
    void advance(double s) { clock.advance(platform::seconds(s)); }
    // The user moves the Battery settings' slider: macOS posts its notification.
    void userChangesLimit(int limit) {
        // A failed ASSERT leaves just this helper and the calling test goes on. The notification
        // is delivered by running the clock until idle, so its effect can be checked right after
        // the call.
        ASSERT_TRUE(mac.setBatterySettingsLimit(limit));
        clock.runUntilIdle();
    }

    // The order of these members matters: mac takes clock, channel takes both, and notifications
    // and consoleUser take channel. The watch comes after the objects it is linked to, so it is
    // destroyed before them.
    platform::ManualScheduler clock;
    SimulatedMac mac;
    std::shared_ptr<platform::simmac::InProcessChannel> channel;
    std::shared_ptr<platform::ManualFolderWatch> folder;
    platform::power::MachineDistributedNotifications notifications;
    platform::power::MachineConsoleUser consoleUser;
    std::unique_ptr<platform::ProfileSystemInfo> systemInfo;
    std::unique_ptr<NativeLimitWatch> watch;
    QStringList log;
    bool force = true;
    // Left at this value, the time counts as outside the write window: a notification right after
    // start() is adopted at once.
    platform::MonotonicTime lastWrite{};
    int adoptions = 0;
};

struct VersionCase {
    platform::OperatingSystemVersion os;
    std::optional<std::int64_t> arm64;
    bool starts;
};

class NativeLimitWatchVersions : public NativeLimitWatchTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(NativeLimitWatchVersions, StartOnlyFrom26Point4OnAppleSilicon) {
    start(GetParam().os, GetParam().arm64);
    EXPECT_EQ(watch->isStarted(), GetParam().starts);
    EXPECT_EQ(log.size(), GetParam().starts ? 3 : 0);
    // Five seconds reach the first poll exactly, so a started watch adopts once without any other
    // signal.
    advance(5);
    EXPECT_EQ(adoptions, GetParam().starts ? 1 : 0);
}

// 26.3 and 26.4 lie on either side of the boundary. 27.0 has a minor version below 4 and must
// still start, so the major version has to be compared first. A flag of 0 and a missing flag both
// keep the watch off.
INSTANTIATE_TEST_SUITE_P(Macs, NativeLimitWatchVersions,
                         ::testing::Values(VersionCase{{26, 3, 0}, 1, false}, VersionCase{{26, 4, 0}, 1, true},
                                           VersionCase{{27, 0, 0}, 1, true}, VersionCase{{26, 4, 0}, 0, false},
                                           VersionCase{{26, 4, 0}, std::nullopt, false}));

TEST_F(NativeLimitWatchTest, WatchesTheConsoleUsersPreferencesFolderFromTheUserDatabase) {
    start();
    EXPECT_EQ(folder->watchedPath(), QStringLiteral("/srv/Users/alex/Library/Preferences"));
    EXPECT_EQ(log, (QStringList{"[SMART SYS] PowerManagementPrefsChanged observer registered.",
                                "[SMART SYS] Pref dir kqueue watcher started.",
                                "[SMART SYS] 5s backup poll timer started."}));
}

TEST_F(NativeLimitWatchTest, WithNobodyLoggedInOrAnUnwatchableFolderOnlyTheNotificationAndPollRun) {
    mac.setConsoleUser({});
    start();
    EXPECT_FALSE(folder->signalChange());
    EXPECT_EQ(log.size(), 2);
    // The first watch goes before start() replaces the systemInfo it was built with.
    watch.reset();
    log.clear();
    mac.setConsoleUser("alex");
    folder->setUnwatchable(true);
    start();
    EXPECT_EQ(log.size(), 2);
    userChangesLimit(85);
    EXPECT_EQ(adoptions, 1);
}

TEST_F(NativeLimitWatchTest, EachSignalAdoptsOutsideTheServicesOwnWriteWindow) {
    start();
    userChangesLimit(85);
    EXPECT_EQ(adoptions, 1);
    folder->signalChange();
    EXPECT_EQ(adoptions, 2);
    advance(5);
    EXPECT_EQ(adoptions, 3) << "the poll";
    advance(5);
    EXPECT_EQ(adoptions, 4);
}

TEST_F(NativeLimitWatchTest, WithTheForcePreferenceOffNothingIsAdopted) {
    force = false;
    // Counted before start(), so a poll timer added by it would show as a difference.
    const std::size_t pendingBefore = clock.pendingCount();
    start();
    // Nor is the poll started: it could only ever adopt, and would wake the service for nothing.
    EXPECT_EQ(clock.pendingCount(), pendingBefore);
    EXPECT_FALSE(log.contains("[SMART SYS] 5s backup poll timer started."));
    userChangesLimit(85);
    folder->signalChange();
    advance(30);
    EXPECT_EQ(adoptions, 0);
    // A notification inside the write window still says it would defer.
    log.clear();
    lastWrite = clock.monotonicNow();
    userChangesLimit(90);
    // Runs past the 5.5 s deferral: when it comes due, the force preference is still off, so it
    // adopts nothing and logs nothing more.
    advance(10);
    EXPECT_EQ(log, QStringList{"[SMART SYS] Native limit change within write debounce window. Scheduling deferred "
                               "adoption."});
    EXPECT_EQ(adoptions, 0);
}

// With the start at 0 s, the write, the notification and the folder change all fall at 3 s. The
// poll at 5 s is held back, the single deferred adoption comes at 8.5 s, and the poll at 10 s, 7 s
// after the write, adopts again. The folder change adds no adoption of its own.
TEST_F(NativeLimitWatchTest, TheServicesOwnWriteDefersTheNotificationAndHoldsBackThePoll) {
    start();
    advance(3); // between polls
    adoptions = 0;
    lastWrite = clock.monotonicNow();
    userChangesLimit(85);
    folder->signalChange();
    advance(2); // a poll inside the window
    EXPECT_EQ(adoptions, 0);
    advance(3.49); // 5.49 s after the notification; a poll came at 5 s, still inside the window
    EXPECT_EQ(adoptions, 0);
    advance(0.01);
    EXPECT_EQ(adoptions, 1) << "the deferred adoption, 5.5 s after the notification";
    advance(4.5);
    EXPECT_EQ(adoptions, 2) << "the next poll, now outside the window";
}

TEST_F(NativeLimitWatchTest, NothingComesDueAfterTheWatchIsGone) {
    start();
    lastWrite = clock.monotonicNow();
    // Leaves a deferred adoption pending beside the poll timer. Both would come due within the 20
    // s below, on a destroyed watch, if its destruction did not cancel them.
    userChangesLimit(85);
    watch.reset();
    advance(20);
    EXPECT_EQ(adoptions, 0);
}

} // namespace
