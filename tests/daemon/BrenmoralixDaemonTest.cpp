#include "BrenmoralixDaemon/service/BrenmoralixDaemon.h"
#include "BrenmoralixDaemon/control/SettingsIngestion.h"
#include "BrenmoralixDaemon/service/DaemonMain.h"
#include "platform/ipc/Listener.h"
#include "platform/prefs/MemoryPreferences.h"
#include "platform/process/FakeProcessRunner.h"
#include "platform/process/SystemProcessRunner.h"
#include "platform/sysinfo/ProfileSystemInfo.h"
#include "tests/daemon/NoticeHandlers.h"
#include "tests/daemon/ServiceLogLines.h"
#include "tests/daemon/SimulatedMacFixture.h"
#include "tests/support/TestRoot.h"

#include <QDir>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using platform::seconds;

// Every call the service makes of its charge-control seam and its notices, in order.
struct Journal {
    // Belongs to the fixture rather than to a service, so entries pile up over several builds in
    // one test. Tests that compare the whole list clear it just before the step they look at.
    QStringList entries;
    void add(const QString& entry) { entries << entry; }
};

// The charge control with the calls the service makes of it recorded instead of carried out; its
// record assembly is the real one.
class RecordingChargeControl final : public ChargeControl {
public:
    // The links go on to the real base class, so records are assembled from the service's own
    // settings and readings although the actions below are just noted.
    RecordingChargeControl(Journal& journal, const Links& links) : ChargeControl(links), journal_(journal) {}

    // No threshold decision is made here. One "engine" entry stands for one pass asked for, which
    // lets tests count passes.
    void applyThresholdLogic() override { journal_.add(QStringLiteral("engine")); }
    void performHardwareActuation(bool shouldCharge) override {
        journal_.add(shouldCharge ? QStringLiteral("allow") : QStringLiteral("inhibit"));
    }
    // Writes nothing to the machine, so the healing test looks for this entry and not at the BCLM
    // key.
    void syncBCLMToHardware() override { journal_.add(QStringLiteral("syncBCLM")); }
    // The question itself is journaled, which makes its place in the start and wake sequences
    // testable. A const method can do so because journal_ is a reference. The fixed answer false
    // keeps the service on the path where no override has to be disabled.
    bool needsHardwareOverrideDisabled() const override {
        journal_.add(QStringLiteral("overrideCheck"));
        return false;
    }

private:
    Journal& journal_;
};

// macOS's overrides as the service asks for them, recorded.
class RecordingOverrides final : public NativeLimitObserver {
public:
    // Built from the service's own links like the charge control, and writes to the same journal,
    // so an entry here can be ordered against an "engine" or "overrideCheck" entry there.
    RecordingOverrides(Journal& journal, const Links& links) : NativeLimitObserver(links), journal_(journal) {}

    void disableHardwareOverrides() override { journal_.add(QStringLiteral("disableOverrides")); }
    void restoreHardwareOverrides() override { journal_.add(QStringLiteral("restoreOverrides")); }
    void reCheckHardwareOverrides() override { journal_.add(QStringLiteral("overrideRecheck")); }
    // Termination tests tell a final stop from a stop for a restart by this entry: it is last in
    // the first case and absent in the second.
    void restoreSystemPowerSettings() override { journal_.add(QStringLiteral("restorePower")); }

private:
    Journal& journal_;
};

// Turns the two sleep-charging notices into journal entries. No other kind of notice has a handler
// here that writes one, so the exact journal comparisons cover these two alone.
class RecordingNotices final : public ServiceNotices {
public:
    explicit RecordingNotices(Journal& journal) : journal_(journal) {}
    void send(const Notice& raised) override {
        onNotice(
            raised, [&](const notice::SleepChargingPaused&) { journal_.add(QStringLiteral("pausedNotice")); },
            [&](const notice::SleepChargingResumed&) { journal_.add(QStringLiteral("resumedNotice")); });
    }

private:
    Journal& journal_;
};

class FixedNativeLimit final : public NativeChargeLimitProvider {
public:
    // Empty until a test sets it, which stands for a Mac that reports no limit of its own. It is
    // read afresh on each call, so a test may change it between two services.
    std::optional<int> limit;
    std::optional<int> readBattlimit() override { return limit; }
};

// Keeps the handler the service registers so that a test can play the thermal reader. The fixture
// owns this object, so the handler outlives the service that gave it.
class ManualThermal final : public ThermalReadings {
public:
    // Empty until a service has been built; calling it before then throws. Tests call it straight
    // after build(), without start(), so registration has to happen while the service is created.
    // A later build replaces the handler.
    std::function<void(const QString&)> onUpdate;
    void startMonitoring(std::function<void(const QString&)> handler) override { onUpdate = std::move(handler); }
};

class ManualBattery final : public BatteryReadings {
public:
    // Same rules as the thermal handler: valid from build() on, replaced by the next build, and
    // still callable after the service is gone, which AReadingAfterTheServiceIsGoneDoesNothing
    // relies on.
    std::function<void(const SharedBatteryState&)> onUpdate;
    void startMonitoring(std::function<void(const SharedBatteryState&)> handler) override {
        onUpdate = std::move(handler);
    }
};

class CountingTravel final : public TravelPlanning {
public:
    // Counts calls and ignores the inputs. Being atomic, the count stays right even if a harvest
    // is asked for from another thread.
    std::atomic<int> runs{0};
    void reharvest(const TravelHarvestInputs&) override { ++runs; }
};

// The machine's console user, counting the look-ups; `notices` off stands for a system that gives
// no notice of a change.
class CountingConsoleUser final : public platform::power::ConsoleUser {
public:
    CountingConsoleUser(std::shared_ptr<platform::machine::MachineChannel> channel, bool notices)
        : inner_(std::move(channel)), notices_(notices) {}
    // Counts this look-up alone; consoleAccount() below passes through uncounted, so the expected
    // numbers in the test concern the user's name and not the account.
    std::optional<QString> consoleUser() override {
        ++lookUps;
        return inner_.consoleUser();
    }
    std::optional<platform::power::ConsoleAccount> consoleAccount() override { return inner_.consoleAccount(); }
    // With notices off, the short circuit keeps the handler from reaching the inner object, and
    // the false returned tells the service that no change will be announced. It must then poll.
    bool setChangeHandler(std::function<void()> handler) override {
        return notices_ && inner_.setChangeHandler(std::move(handler));
    }
    int lookUps = 0;

private:
    platform::power::MachineConsoleUser inner_;
    bool notices_;
};

// Owns everything a service is given and outlives it. build() creates a service without starting
// it, so a test can choose between start() and calling single entry points directly.
class DaemonTest : public ::testing::Test {
protected:
    // Code that asks for the shared scheduler gets the manual one, so its timers obey the test
    // too. The pointer refers to a member and therefore has to be cleared again in TearDown.
    void SetUp() override { platform::Scheduler::setShared(&scheduler); }
    void TearDown() override {
        // The order matters: the service may still queue jobs on the shared scheduler and write to
        // the echo file while it ends, so both are withdrawn after it is gone.
        dropService();
        platform::Scheduler::setShared(nullptr);
        std::fclose(echo);
    }

    // Call this before build(), which takes the system power and the SMC clients from the machine
    // then in place. A console user made from the old machine's channel is not touched and has to
    // be reset by the test.
    void useMachine(const char* profile) {
        dropService();
        machine = std::make_unique<InProcessMac>(scheduler, QString::fromLatin1(profile));
    }

    // The service and the SMC jobs it queued hold connections to the machine: let them finish
    // before the machine goes.
    void dropService() {
        // The reset comes first so that jobs left behind or queued by the service's end are run by
        // the next line. The other way round they would stay queued and meet a machine that is
        // gone.
        service.reset();
        scheduler.runUntilIdle();
    }

    // Takes the fixture's members as they stand, so replacing preferences or processRunner has no
    // effect on a service already built. The previous service is released by the assignment at the
    // end, after the new one exists; a test that needs it gone earlier resets it first.
    // Preferences are shared between builds, which is how tests check what is kept over a restart.
    std::shared_ptr<BrenmoralixDaemon> build(platform::MachineProfile system = {}) {
        DaemonEnvironment e;
        e.scheduler = &scheduler;
        ServiceLog::Options logOptions;
        logOptions.echo = echo;
        e.log = std::make_shared<ServiceLog>(scheduler, logOptions);
        e.preferences = preferences;
        e.systemInfo = std::make_shared<platform::ProfileSystemInfo>(system);
        e.processRunner = processRunner;
        // The factory below captures this plain pointer, so it must not be called once the machine
        // has been replaced; useMachine() drops the service first for that reason.
        InProcessMac* mac = machine.get();
        e.makeSmcClient = [mac] { return mac->makeSmcClient(); };
        e.systemPower = machine->makeSystemPower();
        e.batteryReadings = battery;
        e.thermalReadings = thermal;
        e.notices = std::make_shared<RecordingNotices>(journal);
        // The service calls these factories with links to its own parts, so the recorders sit
        // among the real ones. Capturing the fixture is sound because TearDown ends the service
        // before the fixture goes.
        e.standIns.chargeControl = [this](const ChargeControl::Links& links) {
            return std::make_unique<RecordingChargeControl>(journal, links);
        };
        e.standIns.nativeLimitObserver = [this](const NativeLimitObserver::Links& links) {
            return std::make_unique<RecordingOverrides>(journal, links);
        };
        e.nativeLimitProvider = nativeLimit;
        e.travelPlanning = travel;
        e.consoleUser = consoleUser;
        // The socket lies in the test's own folder, and a test can spoil the path there beforehand
        // to make publishing fail.
        e.socketDir = root.filePath(QStringLiteral("run"));
        service = BrenmoralixDaemon::create(std::move(e));
        return service;
    }

    QStringList logLines() const { return serviceLogLines(); }

    // Gives the position of the first line that starts with the prefix, or -1 for none. Matching
    // by prefix lets tests leave off endings that vary, such as the user ID after "UID=", and
    // comparing two positions tests their order.
    int indexOf(const QString& prefix) const {
        const QStringList lines = logLines();
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i].startsWith(prefix))
                return i;
        return -1;
    }

    testsupport::TestRoot root;
    // Declared before the machine because members are initialised in this order and the machine
    // takes a reference to the scheduler.
    platform::ManualScheduler scheduler;
    std::FILE* echo = std::tmpfile();
    std::unique_ptr<InProcessMac> machine = std::make_unique<InProcessMac>(scheduler);
    std::shared_ptr<platform::MemoryPreferences> preferences = std::make_shared<platform::MemoryPreferences>();
    Journal journal;
    std::shared_ptr<FixedNativeLimit> nativeLimit = std::make_shared<FixedNativeLimit>();
    std::shared_ptr<ManualThermal> thermal = std::make_shared<ManualThermal>();
    std::shared_ptr<ManualBattery> battery = std::make_shared<ManualBattery>();
    std::shared_ptr<CountingTravel> travel = std::make_shared<CountingTravel>();
    // Stays null unless a test supplies one; the console-user test does so to count look-ups.
    std::shared_ptr<platform::power::ConsoleUser> consoleUser;
    // No real program is started by default. The test of runProcess swaps in the system runner
    // before it builds.
    std::shared_ptr<platform::ProcessRunner> processRunner = std::make_shared<platform::FakeProcessRunner>();
    std::shared_ptr<BrenmoralixDaemon> service;
};

// Both bounds are included: 20 and 100 are adopted, while 19.9 and 100.5 fall back to 80, the same
// value as with nothing stored. An out-of-range value is replaced, not moved to the nearest bound.
TEST_F(DaemonTest, AdoptsAStoredLimitOnlyWithinTwentyToOneHundred) {
    struct Case {
        std::optional<double> stored;
        double expected;
    };
    for (const Case c : {Case{19.9, 80}, Case{20, 20}, Case{100, 100}, Case{100.5, 80}, Case{std::nullopt, 80}}) {
        // A fresh store for each case, so the last case really has no limit and does not see the
        // 100.5 stored before it.
        preferences = std::make_shared<platform::MemoryPreferences>();
        if (c.stored)
            preferences->setDouble(settings::kChargeLimitKey, *c.stored);
        EXPECT_EQ(build()->components().settings()->customChargeLimit, c.expected) << c.stored.value_or(-1);
        // The first record keeps the default until the first rebuild.
        EXPECT_EQ(service->components().charge().record().customChargeLimit, 80);
    }
}

// Who is at the console decides who may connect; it is looked up when it changes, and every ten
// seconds only where the system gives no notice of a change.
TEST_F(DaemonTest, TheConsoleUserIsLookedUpOnItsChangesOrElseEveryTenSeconds) {
    for (const bool notices : {true, false}) {
        SCOPED_TRACE(notices ? "with notices" : "without notices");
        useMachine("apple-silicon");
        auto counting = std::make_shared<CountingConsoleUser>(machine->channel, notices);
        consoleUser = counting;
        build()->start();
        scheduler.runUntilIdle();
        // The number of look-ups during the start is left open; what follows is measured against
        // it.
        const int atStart = counting->lookUps;
        EXPECT_GE(atStart, 1);

        scheduler.advance(seconds(60));
        // Sixty seconds at one look-up every ten make six. With notices, time alone must cause
        // none.
        EXPECT_EQ(counting->lookUps, atStart + (notices ? 0 : 6));
        if (notices) {
            // One change of user has to lead to exactly one further look-up, without any time
            // being advanced.
            machine->mac.setConsoleUser(QStringLiteral("sam"));
            scheduler.runUntilIdle();
            EXPECT_EQ(counting->lookUps, atStart + 1);
        }
        // It holds a line to this machine: gone before the next machine replaces it.
        dropService();
        consoleUser.reset();
    }
}

// Checks the order of the start by its log lines, then the outcome on the simulated SMC.
TEST_F(DaemonTest, StartsInOrderAndPushesTheStoredLimitToChls) {
    preferences->setDouble(settings::kChargeLimitKey, 85);
    build()->start();
    scheduler.runUntilIdle();

    const QStringList order = {
        QStringLiteral("Daemon initialized (Simulation Mode: false)"),
        QStringLiteral("[SLEEP] Sleep/wake monitoring active."),
        QStringLiteral("✅ Persistent SMC connection opened"),
        QStringLiteral("Daemon startup context: UID="),
        QStringLiteral("✅ [STARTUP] SMC probe OK — BCLM current value: "),
        QStringLiteral("BrenmoralixDaemon started — listening on app.brenmoralix.daemon"),
        QStringLiteral("[STARTUP] CHLS synced to stored limit 85%"),
    };
    // Starting at -1 with a strict comparison makes a missing line fail as well, even the first:
    // indexOf() gives -1, which is not greater than -1.
    int previous = -1;
    for (const QString& line : order) {
        const int at = indexOf(line);
        EXPECT_GT(at, previous) << line.toStdString() << "\n" << logLines().join('\n').toStdString();
        previous = at;
    }
    // The key holds the limit as a single byte, here with the value 85.
    EXPECT_EQ(machine->key("CHLS"), QByteArray(1, 85));
    // The recorder answers that no override needs disabling, and the service then asks for the
    // overrides to be restored.
    EXPECT_EQ(journal.entries.first(), QStringLiteral("overrideCheck"));
    EXPECT_EQ(journal.entries.at(1), QStringLiteral("restoreOverrides"));
}

// Where the service's name cannot be published it still holds the battery, and its log says it
// started without clients rather than that it listens.
TEST_F(DaemonTest, StartedWithoutItsNameTheLogDoesNotSayItListens) {
    // A folder is put where the socket file would go, so the listener cannot bind there and
    // publishing fails.
    ASSERT_TRUE(QDir().mkpath(platform::ipc::Listener::socketPath(QStringLiteral("app.brenmoralix.daemon"),
                                                                  root.filePath(QStringLiteral("run")))));
    build()->start();
    scheduler.runUntilIdle();
    const int failed = indexOf(QStringLiteral("❌ [XPC] Could not publish app.brenmoralix.daemon"));
    EXPECT_GE(failed, 0) << logLines().join('\n').toStdString();
    EXPECT_EQ(indexOf(QStringLiteral("BrenmoralixDaemon started — listening")), -1);
    // The failure has to be logged before the line about the start, so that a reader of the log
    // meets the cause first.
    EXPECT_GT(indexOf(QStringLiteral("BrenmoralixDaemon started — not listening on app.brenmoralix.daemon")), failed);
}

TEST_F(DaemonTest, NoChlsPushOnAnIntelMacOrWithoutTheKey) {
    useMachine("intel");
    platform::MachineProfile intel;
    // The simulated machine and the system information are separate inputs; an Intel Mac has to be
    // set up in both. The second half of the test keeps the default system information and changes
    // the machine alone.
    intel.appleSiliconFlag = std::nullopt;
    build(intel)->start();
    scheduler.runUntilIdle();
    EXPECT_EQ(indexOf(QStringLiteral("[STARTUP] CHLS")), -1);

    useMachine("apple-silicon-sonoma");
    build()->start();
    scheduler.runUntilIdle();
    EXPECT_EQ(indexOf(QStringLiteral("[STARTUP] CHLS")), -1);
}

TEST_F(DaemonTest, ForcedSmartSystemModeWritesTheLimitToBclmInsteadOfChls) {
    preferences->setDouble(settings::kChargeLimitKey, 90);
    preferences->setBool(NativeLimitObserver::kForceSmartSystemModeKey, true);
    // Taken before the start, so the comparison at the end shows that CHLS was left alone,
    // whatever value the simulated machine begins with.
    const QByteArray chlsBefore = machine->key("CHLS");
    build()->start();
    scheduler.runUntilIdle();

    EXPECT_GE(indexOf(QStringLiteral("[SMART SYS] Startup: pushing Brenmoralix limit 90% to native API.")), 0);
    EXPECT_GE(indexOf(QStringLiteral("[SMART SYS] Startup: wrote BCLM 90% via SMC.")), 0);
    EXPECT_EQ(machine->key("BCLM"), QByteArray(1, 90));
    EXPECT_EQ(machine->key("CHLS"), chlsBefore);
}

// A macOS limit of 90 above the wanted 80 is left alone; a limit of 80 below the wanted 90 is
// overwritten. No scheduler run follows start(), so the check has to happen within start() itself.
TEST_F(DaemonTest, HealsAMacOSLimitBelowTheUsersLimitOnly) {
    preferences->setDouble(settings::kChargeLimitKey, 80);
    nativeLimit->limit = 90;
    build()->start();
    EXPECT_FALSE(journal.entries.contains(QStringLiteral("syncBCLM")));
    EXPECT_EQ(indexOf(QStringLiteral("[STARTUP HEAL]")), -1);
    // The journal is not cleared for the second half. That does no harm, since the first half has
    // just shown that it holds no "syncBCLM" entry.
    service.reset();

    preferences->setDouble(settings::kChargeLimitKey, 90);
    nativeLimit->limit = 80;
    build()->start();
    EXPECT_TRUE(journal.entries.contains(QStringLiteral("syncBCLM")));
    EXPECT_GE(
        indexOf(QStringLiteral("[STARTUP HEAL] Hardware BCLM is 80%, user wants 90%. Force-writing correct limit.")),
        0);
}

// Two settings work together: the simulated SMC refuses the connection, and user ID 501 in the
// system information leads to the note about root.
TEST_F(DaemonTest, StartedWithoutRootTheProbeFailsWithTheNote) {
    machine->mac.setSmcNotPrivileged(true);
    platform::MachineProfile user;
    user.userId = 501;
    build(user)->start();
    EXPECT_GE(indexOf(QStringLiteral("❌ Failed to open persistent SMC: SMC connection failed: not running as root.")),
              0);
    EXPECT_GE(indexOf(QStringLiteral("⚠️ [STARTUP] SMC probe failed: ")), 0);
    EXPECT_GE(indexOf(QStringLiteral("ℹ️ Note: Not running as root (UID 501).")), 0);
}

// The first reading of the battery (on a laptop started without one, the battery appearing) tries
// the SMC again at once; a failure then goes on with the back-off, never with a try at once again.
TEST_F(DaemonTest, TheFirstReadingTriesAMissingSmcAtOnceAndKeepsTheBackOff) {
    machine->mac.setSmcServiceMissing(true);
    build()->start();
    SharedBatteryState reading;
    reading.percentage = 64;
    reading.powerSource = QStringLiteral("AC");
    battery->onUpdate(reading);
    // Half a second leaves room for a try at once but ends before a wait of two seconds could, so
    // the failure seen here belongs to the try the reading set off.
    scheduler.advance(milliseconds(500));
    EXPECT_EQ(logLines().filter(QStringLiteral("(next try in 2 s)")).size(), 1) << logLines().join('\n').toStdString();
    EXPECT_TRUE(logLines().filter(QStringLiteral("(next try in 0 s)")).isEmpty());
    scheduler.advance(seconds(2));
    EXPECT_EQ(logLines().filter(QStringLiteral("(next try in 4 s)")).size(), 1) << logLines().join('\n').toStdString();
}

// The wait doubles after each failure: tries after 2 s and 4 s fail, and the log then announces 8
// s.
TEST_F(DaemonTest, AnSmcThatFailedToOpenIsTriedAgainWithBackOffAndTheDecisionApplied) {
    machine->mac.setSmcServiceMissing(true);
    build()->start();
    ASSERT_GE(indexOf(QStringLiteral("❌ Failed to open persistent SMC: ")), 0);
    scheduler.advance(seconds(2));
    scheduler.advance(seconds(4));
    EXPECT_EQ(logLines().filter(QStringLiteral("next try in 8 s")).size(), 1) << logLines().join('\n').toStdString();
    // Passes made so far are counted first, so that the later check proves a new pass after the
    // connection opened and not one from the start.
    const int enginePassesBefore = static_cast<int>(journal.entries.count(QStringLiteral("engine")));

    machine->mac.setSmcServiceMissing(false);
    scheduler.advance(seconds(8));
    EXPECT_GE(indexOf(QStringLiteral("✅ Persistent SMC connection opened")), 0);
    EXPECT_GT(journal.entries.count(QStringLiteral("engine")), enginePassesBefore);
    // Open, it is not tried again.
    const int lines = static_cast<int>(logLines().size());
    // Just the lines added after the opening are searched. Ignoring case catches both "Persistent
    // SMC connection opened" and "Failed to open persistent SMC".
    scheduler.advance(seconds(600));
    EXPECT_TRUE(logLines().mid(lines).filter(QStringLiteral("persistent SMC"), Qt::CaseInsensitive).isEmpty());
}

TEST_F(DaemonTest, TerminationLeavesFactoryCharging) {
    build()->start();
    // These values are set after the start, so terminate() has something to undo: BCLM and CHLS
    // must end at 100, CHTE at four zero bytes and CH0I at zero.
    machine->mac.setSmcValue(QStringLiteral("BCLM"), QByteArray(1, 60));
    machine->mac.setSmcValue(QStringLiteral("CHTE"), QByteArray::fromHex("01000000"));
    machine->mac.setSmcValue(QStringLiteral("CH0I"), QByteArray(1, 1));

    EXPECT_EQ(service->terminate(), 0);
    EXPECT_EQ(machine->key("BCLM"), QByteArray(1, 100));
    EXPECT_EQ(machine->key("CHTE"), QByteArray(4, 0));
    EXPECT_EQ(machine->key("CH0I"), QByteArray(1, 0));
    EXPECT_EQ(machine->key("CHLS"), QByteArray(1, 100));
    // The power settings are restored after every other call the journal records.
    EXPECT_EQ(journal.entries.last(), QStringLiteral("restorePower"));
}

// Stopped to be started again at once: the limit and the forcing keys stay as they are for the next
// start (the step after the end lifts the forcing keys), and nothing is written.
TEST_F(DaemonTest, AStopForARestartLeavesTheLimitInTheSmc) {
    build()->start();
    // With nothing stored the service's own limit is 80, so 60 would expose even a rewrite of that
    // limit, not just a reset to 100.
    machine->mac.setSmcValue(QStringLiteral("BCLM"), QByteArray(1, 60));
    machine->mac.setSmcValue(QStringLiteral("CHLS"), QByteArray(1, 60));
    machine->mac.setSmcValue(QStringLiteral("CH0I"), QByteArray(1, 1));

    EXPECT_EQ(service->terminate(BrenmoralixDaemon::Stop::forRestart), 0);
    EXPECT_EQ(machine->key("BCLM"), QByteArray(1, 60));
    EXPECT_EQ(machine->key("CHLS"), QByteArray(1, 60));
    EXPECT_EQ(machine->key("CH0I"), QByteArray(1, 1));
    EXPECT_FALSE(journal.entries.contains(QStringLiteral("restorePower")));
    EXPECT_GE(indexOf(QStringLiteral("[BrenmoralixDaemon] Stopping for a restart: the limit stays in force. Exiting.")),
              0);
}

// What the service manager's step after the end writes, by how the service ended.
TEST(StepAfterTheEndTest, FactoryChargingOnlyWhenNothingTakesOverAndTheServiceHadNotGivenItBack) {
    // Neither value decides alone. The status KILL leads to factory charging after "timeout" but
    // to the forcing keys alone after "signal", and 75 means a restart under either result. An
    // empty optional means that nothing is to be written.
    const struct {
        const char* serviceResult;
        const char* exitStatus;
        std::optional<ChargingReset> written;
    } cases[] = {
        {"success", "0", std::nullopt},                        // the service's own stop wrote it
        {"success", "75", ChargingReset::forcingKeysOnly},     // stopped for a restart (systemd)
        {"exit-code", "75", ChargingReset::forcingKeysOnly},   // stopped for a restart (simulated Mac)
        {"exit-code", "1", ChargingReset::forcingKeysOnly},    // its factory reset failed: it restarts
        {"signal", "KILL", ChargingReset::forcingKeysOnly},    // killed: it restarts
        {"core-dump", "SEGV", ChargingReset::forcingKeysOnly}, // crashed
        {"timeout", "KILL", ChargingReset::factory},           // its stop ran out of time
        {"", "", ChargingReset::factory},                      // run by hand
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chargingResetAfter(c.serviceResult, c.exitStatus), c.written)
            << c.serviceResult << " " << c.exitStatus;
    }
}

TEST_F(DaemonTest, FailedResetIsLoggedAndEndsWithAFailureStatus) {
    build()->start();
    // Privileges are withdrawn after the start, so the service begins normally and it is the reset
    // in terminate() that is refused. The resulting status 1 is the one the table above pairs with
    // "exit-code".
    machine->mac.setSmcNotPrivileged(true);
    EXPECT_EQ(service->terminate(), 1);
    EXPECT_GE(indexOf(QStringLiteral("[BrenmoralixDaemon] SIGTERM: SMC reset failed (SMC connection failed: not "
                                     "running as root. Daemon must be installed via SMAppService.). Exiting anyway.")),
              0);
}

// The same "reset failed" line is logged as for a refused reset, but the status is 0: without an
// SMC no limit can have been left behind.
TEST_F(DaemonTest, AMachineWithoutAnSmcHasNothingToResetAndEndsCleanly) {
    machine->mac.setSmcServiceMissing(true);
    build()->start();
    EXPECT_EQ(service->terminate(), 0);
    EXPECT_GE(indexOf(QStringLiteral("[BrenmoralixDaemon] SIGTERM: SMC reset failed (AppleSMC service not found. "
                                     "Ensure the daemon is running as root.). Exiting anyway.")),
              0);
}

TEST_F(DaemonTest, SleepAndWakeFollowTheSleepChargingSwitch) {
    struct Case {
        bool stopChargingOnSleep;
        std::uint32_t message;
        QStringList journal;
        const char* line;
    };
    using platform::power::kMessageSystemHasPoweredOn;
    using platform::power::kMessageSystemWillSleep;
    // Each journal list is compared whole and in order. With the switch on, waking sends the
    // notice before the threshold logic runs again; with it off, sleeping causes no call at all
    // and waking still runs the logic. A null line means that no sleep message may be logged.
    const Case cases[] = {
        {false, kMessageSystemWillSleep, {}, nullptr},
        {true, kMessageSystemWillSleep, {"inhibit", "pausedNotice"}, "[SLEEP] System will sleep — pausing charging"},
        {true,
         kMessageSystemHasPoweredOn,
         {"resumedNotice", "overrideCheck", "engine", "overrideRecheck"},
         "[WAKE] System woke — restoring threshold logic."},
        {false,
         kMessageSystemHasPoweredOn,
         {"overrideCheck", "engine", "overrideRecheck"},
         "[WAKE] System woke — restoring threshold logic."},
    };
    for (const Case& c : cases) {
        build();
        // Removes the calls left by the case before, since the journal outlives the service.
        journal.entries.clear();
        service->components().settings().amend(
            [&c](ChargeSettings& next) { next.stopChargingOnSleep = c.stopChargingOnSleep; });
        service->handleSystemPower(c.message, 7);
        EXPECT_EQ(journal.entries, c.journal) << c.stopChargingOnSleep << " " << c.message;
        if (c.line)
            EXPECT_GE(indexOf(QString::fromUtf8(c.line)), 0);
        else
            EXPECT_EQ(indexOf(QStringLiteral("[SLEEP] System will sleep")), -1);
    }
}

TEST_F(DaemonTest, SleepIsAcknowledgedSoTheMachineSleepsAtOnce) {
    build();
    service->components().settings().amend([](ChargeSettings& next) { next.stopChargingOnSleep = true; });
    // This goes through the simulated machine's power channel instead of calling
    // handleSystemPower() directly, so the registration and the acknowledgement are tested too.
    // The service listens from build() on; it was never started.
    ASSERT_TRUE(machine->mac.requestSleep());
    scheduler.runUntilIdle();
    EXPECT_TRUE(machine->mac.isAsleep());
    EXPECT_EQ(journal.entries, (QStringList{"inhibit", "pausedNotice"}));
}

TEST_F(DaemonTest, ThermalChangeRebuildsOnlyTheThermalState) {
    build();
    SharedBatteryState reading;
    reading.percentage = 64;
    reading.isCharging = false;
    reading.powerSource = QStringLiteral("Battery");
    reading.timeToEmpty = 300;
    reading.batteryWatts = 9.5;
    battery->onUpdate(reading);
    scheduler.runUntilIdle();
    // A copy, not a reference: the record is rebuilt by the thermal update, and the old state is
    // needed for comparison.
    const KXBatteryState before = service->components().charge().record();
    journal.entries.clear();

    thermal->onUpdate(QStringLiteral("Serious"));
    scheduler.runUntilIdle();
    // Changing one field of the copy and comparing whole records shows that every other field came
    // through the rebuild unchanged.
    KXBatteryState expected = before;
    expected.thermalState = QStringLiteral("Serious");
    EXPECT_EQ(service->components().charge().record(), expected);
    // Proves that the readings had reached the record beforehand; two records without readings
    // would also compare equal.
    EXPECT_EQ(before.percentage, 64);
    EXPECT_EQ(before.timeToEmpty, 300);
    EXPECT_EQ(journal.entries, QStringList{"engine"});
}

// The battery reader's readings go into the record as they come; the thermal state is the thermal
// reader's alone, whatever a battery reading says of it.
TEST_F(DaemonTest, ABatteryReadingBringsItsReadingsButNotTheThermalState) {
    build();
    thermal->onUpdate(QStringLiteral("Fair"));
    SharedBatteryState reading;
    reading.percentage = 71;
    reading.isCharging = true;
    reading.powerSource = QStringLiteral("AC");
    // Both times are given although the battery is charging, to show that the record keeps each
    // one and does not choose by the charging state. The values differ so that a mix-up would
    // show.
    reading.timeToFull = 42;
    reading.timeToEmpty = 310;
    reading.acWatts = 61.5;
    reading.batteryWatts = 12.25;
    reading.thermalState = QStringLiteral("Critical");
    battery->onUpdate(reading);
    scheduler.runUntilIdle();
    const KXBatteryState& record = service->components().charge().record();
    EXPECT_EQ(record.percentage, 71);
    EXPECT_TRUE(record.isCharging);
    EXPECT_EQ(record.powerSource, QStringLiteral("AC"));
    EXPECT_EQ(record.timeToFull, 42);
    // Exact comparison is fine for the two power figures below, as 61.5 and 12.25 have exact
    // binary forms.
    EXPECT_EQ(record.timeToEmpty, 310);
    EXPECT_EQ(record.acWatts, 61.5);
    EXPECT_EQ(record.batteryWatts, 12.25);
    EXPECT_EQ(record.thermalState, QStringLiteral("Fair"));
}

TEST_F(DaemonTest, AReadingAfterTheServiceIsGoneDoesNothing) {
    build();
    // The readers in the fixture still hold the handlers of the ended service, so the calls below
    // really reach them. The empty journal also shows that building a service makes no recorded
    // call.
    service.reset();
    battery->onUpdate(SharedBatteryState{});
    thermal->onUpdate(QStringLiteral("Fair"));
    scheduler.runUntilIdle();
    EXPECT_TRUE(journal.entries.isEmpty());
}

TEST_F(DaemonTest, TravelAutomationSettingsAreKeptAndBadDataIsIgnored) {
    // Stored data that cannot be parsed counts as no settings at all and must not stop the service
    // from being built.
    preferences->setBytes(TravelAutomation::kSettingsKey, "not json");
    build();
    EXPECT_FALSE(service->components().travel().settings());

    TravelAutomationSettings settings;
    settings.isPrecisionTravelEnabled = true;
    settings.airportBufferMinutes = 90;
    settings.additionalCushionMinutes = 30;
    // Saving has to reach the record at once: the checks that follow run without the scheduler
    // being moved.
    service->components().travel().save(settings);
    EXPECT_TRUE(service->components().charge().record().travelPrecisionEnabled);
    EXPECT_EQ(service->components().charge().record().travelAirportBufferMinutes, 90);

    // A new service on the same preferences reads back what the last one saved, replacing the
    // unreadable data.
    build();
    EXPECT_EQ(service->components().travel().settings(), settings);
}

TEST_F(DaemonTest, TravelReharvestRunsAtOnceAndEveryTenMinutes) {
    build();
    scheduler.runUntilIdle();
    EXPECT_EQ(travel->runs, 1);
    // Stops one second short of the ten minutes, so the next single second shows the interval to
    // be exactly 600 s.
    scheduler.advance(seconds(599));
    EXPECT_EQ(travel->runs, 1);
    scheduler.advance(seconds(1));
    EXPECT_EQ(travel->runs, 2);
    service.reset();
    // Long enough for two more runs if the timer had survived the service.
    scheduler.advance(seconds(1200));
    EXPECT_EQ(travel->runs, 2);
}

} // namespace

namespace {

// The methods are called directly, so no accepted connection stands behind them. Each kind of
// reply has its own form of refusal: a message, a plain false, an empty limit, or no reply at all.
TEST_F(DaemonTest, CallsFromOutsideAnAcceptedConnectionAreRefused) {
    build();
    std::vector<std::pair<bool, std::optional<QString>>> results;
    const auto record = [&results](bool ok, const std::optional<QString>& message) {
        results.emplace_back(ok, message);
    };
    service->startDischargeMode(70, record);
    service->cancelDischargeMode(record);
    service->startSailingMode(80, 5, record);
    service->cancelSailingMode(record);
    service->startCalibration(record);
    service->cancelCalibration(record);
    service->checkOptimizedBatteryCharging(record);
    service->disableOptimizedBatteryCharging(record);
    // The byte in the middle of this reply is dropped so that the refusal fits the same list as
    // the others.
    service->probeSMCConnection([&results](bool ok, std::uint8_t, const std::optional<QString>& message) {
        results.emplace_back(ok, message);
    });
    std::vector<bool> flags;
    service->toggleCharging([&flags](bool ok) { flags.push_back(ok); });
    service->blockCalibrationOverride([&flags](bool ok) { flags.push_back(ok); });
    bool answered = false;
    service->getBatteryState([&answered](const KXBatteryState&) { answered = true; });
    service->getProtocolVersion([&answered](qint64) { answered = true; });
    service->readNativeChargeLimit(
        [&results](const std::optional<qint64>& limit) { results.emplace_back(limit.has_value(), std::nullopt); });
    scheduler.runUntilIdle();

    ASSERT_EQ(results.size(), 10u);
    // The loop leaves out the last entry, which comes from readNativeChargeLimit(): its reply has
    // no room for a message, so it is checked separately below.
    for (std::size_t i = 0; i + 1 < results.size(); ++i) {
        EXPECT_FALSE(results[i].first) << i;
        EXPECT_EQ(results[i].second.value_or(QString()), QStringLiteral("Unauthorized client")) << i;
    }
    EXPECT_FALSE(results.back().first);
    EXPECT_FALSE(results.back().second.has_value());
    EXPECT_EQ(flags, (std::vector<bool>{false, false}));
    // The two getters have no way to report a refusal, so their callbacks are never called.
    EXPECT_FALSE(answered);
    // One line for each call: ten that fill results, two that fill flags and the two getters that
    // stay silent.
    EXPECT_EQ(logLines().count(
                  QStringLiteral("❌ XPC denied: unauthorized or expired client attempted destructive operation")),
              14);
    EXPECT_TRUE(journal.entries.isEmpty());
}

} // namespace

namespace {

TEST_F(DaemonTest, RunProcessAnswersSuccessAndStandardOutputOnly) {
    // Set before build(), which hands the runner to the service. Real programs are run here, to
    // test the split between the output streams.
    processRunner = std::make_shared<platform::SystemProcessRunner>();
    build();
    struct Case {
        const char* path;
        QStringList arguments;
        bool success;
        std::optional<QString> output;
    };
    // A program that cannot be started gives no output value, whereas one that ran and failed
    // gives a value without text; callers can tell the two apart.
    const Case cases[] = {
        {"/nonexistent/tool", {}, false, std::nullopt},
        {"/bin/ls", {"/nonexistent/folder"}, false, QString()}, // complains on standard error only
        {"/bin/echo", {"80"}, true, QStringLiteral("80\n")},
    };
    for (const Case& c : cases) {
        const auto [success, output] = service->runProcess(QString::fromLatin1(c.path), c.arguments);
        EXPECT_EQ(success, c.success) << c.path;
        EXPECT_EQ(output, c.output) << c.path;
    }
}

TEST_F(DaemonTest, AMachineWithoutAModelReportsUnknown) {
    platform::MachineProfile noModel;
    noModel.model = std::nullopt;
    // Called directly, without a start. Should the line be missing, value(0) yields an empty
    // string, which fails the check on the ending instead of reading past the list.
    build(noModel)->probeHardwareAccess();
    EXPECT_TRUE(logLines()
                    .filter(QStringLiteral("Daemon startup context: UID="))
                    .value(0)
                    .endsWith(QStringLiteral(", Model=Unknown")));
}

} // namespace
