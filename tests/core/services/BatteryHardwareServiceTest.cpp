/*
 * Drives a battery reader against a simulated Mac and against hand-written battery data, and
 * checks when readings are taken, what they contain and what happens to them at shutdown. In the
 * fixture a change to the Mac, a call on the reader or an advance of the manual clock queues work,
 * `runUntilIdle` or `advance` carries it out, and the callback gathers the result in `readings`.
 * Timing can therefore be tested to the millisecond without real waiting. One lifetime test uses
 * the Qt scheduler and a real worker instead, because it has to catch a reading while it is
 * running. The table tests at the end skip scheduling and pass descriptions and registry values
 * straight to the static read functions.
 */
#include "core/services/BatteryHardwareService.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/clock/QtScheduler.h"
#include "platform/power/MachinePower.h"
#include "platform/simmac/InProcessChannel.h"
#include "platform/simmac/SimulatedMac.h"
#include "tests/core/services/LogCapture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace platform;
using namespace platform::power;
using namespace platform::simmac;
using namespace platform::machine;
using namespace std::chrono_literals;

namespace {

// The reader on a simulated Mac whose battery stands still, under the manual clock.
class BatteryHardwareServiceTest : public ::testing::Test {
protected:
    // The members, the reader included, already exist when this body runs. Speed 0 keeps the
    // charge at 62 however far a test advances the clock, and the last call carries out whatever
    // the set-up queued, so that a test starts with nothing pending.
    BatteryHardwareServiceTest() {
        mac.setSpeed(0);
        mac.setAdapterAttached(true, 96);
        mac.setChargePercent(62);
        scheduler.runUntilIdle();
    }

    // The returned callback holds a reference to the list, so the list has to live for as long as
    // readings can still be delivered to it.
    std::function<void(const SharedBatteryState&)> collect(QList<SharedBatteryState>& into) {
        return [&into](const SharedBatteryState& reading) { into.append(reading); };
    }

    // The order of these members matters: the Mac is built on the scheduler, the channel on both,
    // and the reader on the channel and the scheduler. Destruction runs the other way, so the
    // reader goes while all it refers to still exists.
    ManualScheduler scheduler;
    SimulatedMac mac{SimulatedMacProfile::defaultProfile(), scheduler};
    std::shared_ptr<InProcessChannel> channel = std::make_shared<InProcessChannel>(mac, scheduler);
    BatteryHardwareService reader{std::make_shared<MachinePowerSources>(channel),
                                  std::make_shared<MachineBatteryRegistry>(channel),
                                  std::make_shared<MachineSystemPower>(channel), scheduler};
    QList<SharedBatteryState> readings;
};

TEST_F(BatteryHardwareServiceTest, FirstReadingComesAtOnceWithTheMachinesValues) {
    reader.startMonitoring(collect(readings));
    scheduler.runUntilIdle();

    // An assertion rather than an expectation, since `readings[0]` below would be out of range if
    // nothing had been delivered.
    ASSERT_EQ(readings.size(), 1);
    const SharedBatteryState& reading = readings[0];
    EXPECT_DOUBLE_EQ(reading.percentage, 62);
    EXPECT_EQ(reading.powerSource, QStringLiteral("AC"));
    EXPECT_DOUBLE_EQ(reading.acWatts, 96);
    EXPECT_GT(reading.batteryWatts, 0);
    EXPECT_TRUE(reading.isCharging);
    EXPECT_GT(reading.timeToFull, 0);
    EXPECT_FALSE(reading.deviceID.has_value());
    EXPECT_FALSE(reading.health.has_value());
}

// The simulated Mac measures what its system draws: that comes with each reading, and just before it,
// so that a reading never stands beside the load of the one before.
TEST_F(BatteryHardwareServiceTest, TheMachinesMeasuredSystemLoadComesJustBeforeEachReading) {
    ASSERT_TRUE(mac.setSystemLoad(23.5));
    QStringList order;
    std::optional<double> load;
    reader.observeSystemLoad([&](std::optional<double> watts) {
        load = watts;
        order.append(QStringLiteral("load"));
    });
    reader.startMonitoring([&](const SharedBatteryState&) { order.append(QStringLiteral("reading")); });
    scheduler.runUntilIdle();
    // Comparing the whole list checks the order and also that the start gave exactly one load and
    // one reading.
    ASSERT_EQ(order, QStringList({"load", "reading"}));
    ASSERT_TRUE(load);
    EXPECT_NEAR(*load, 23.5, 0.001);

    ASSERT_TRUE(mac.setSystemLoad(6));
    // The clock has not moved since the first reading, so this one has to be forced: an ordinary
    // one could be put off to the end of the one-second quiet interval.
    reader.update(true);
    scheduler.runUntilIdle();
    ASSERT_TRUE(load);
    EXPECT_NEAR(*load, 6, 0.001);
}

TEST_F(BatteryHardwareServiceTest, PollsEveryTenSeconds) {
    reader.startMonitoring(collect(readings));
    scheduler.runUntilIdle();
    // The two steps close in on the period from both sides: nothing new at 9.999 s, the second
    // reading at 10 s. The 20 s that follow add the polls at 20 s and 30 s, which makes four.
    scheduler.advance(9999ms);
    EXPECT_EQ(readings.size(), 1);
    scheduler.advance(1ms);
    EXPECT_EQ(readings.size(), 2);
    scheduler.advance(20s);
    EXPECT_EQ(readings.size(), 4);
}

TEST_F(BatteryHardwareServiceTest, RoutineReadingsAreLoggedAtDebugLevelOnly) {
    LogCapture log;
    reader.startMonitoring(collect(readings));
    scheduler.runUntilIdle();
    scheduler.advance(10s);
    ASSERT_EQ(readings.size(), 2);
    EXPECT_FALSE(log.contains(QStringLiteral("Battery read"))) << "nothing by default, so nothing reaches the journal";

    // Filter rules hold for the whole process, so they are put back right after the one poll that
    // needs them and before the checks. Otherwise debug output would stay on for the tests that
    // run later.
    QLoggingCategory::setFilterRules(QStringLiteral("app.brenmoralix.BatteryHardware.debug=true"));
    scheduler.advance(10s);
    QLoggingCategory::setFilterRules({});
    EXPECT_TRUE(log.contains(QStringLiteral("Battery read: 62.0% charging=1"), QtDebugMsg))
        << log.captured().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Battery read"), QtInfoMsg));
}

TEST_F(BatteryHardwareServiceTest, PowerSourceChangeIsReadAndABurstIsReadAgainAtTheEndOfItsSecond) {
    reader.startMonitoring(collect(readings));
    // Puts the start's reading at 0 s well outside the quiet interval, so that the unplugging at 2
    // s is read at once and opens a new interval that ends at 3 s.
    scheduler.advance(2s);
    mac.setAdapterAttached(false);
    scheduler.runUntilIdle();
    ASSERT_EQ(readings.size(), 2);
    EXPECT_EQ(readings[1].powerSource, QStringLiteral("Battery"));
    EXPECT_EQ(readings[1].acWatts, 0);
    EXPECT_FALSE(readings[1].isCharging);
    // Discharging gives 0 here, which is not the -1 that stands for a time the description lacks.
    EXPECT_EQ(readings[1].timeToFull, 0);
    EXPECT_GT(readings[1].timeToEmpty, 0);

    // Within 1 s of the last reading: read once, at the end of that second, whatever came in it.
    scheduler.advance(300ms);
    // This change comes at 2.3 s and the charge change at 2.6 s. Neither is read on arrival. The
    // clock then goes to 2.999 s, still with two readings, and to 3 s, where the third shows both
    // changes together: AC and 63 %.
    mac.setAdapterAttached(true, 96);
    scheduler.runUntilIdle();
    scheduler.advance(300ms);
    mac.setChargePercent(63);
    scheduler.runUntilIdle();
    EXPECT_EQ(readings.size(), 2);
    scheduler.advance(399ms);
    EXPECT_EQ(readings.size(), 2);
    scheduler.advance(1ms);
    ASSERT_EQ(readings.size(), 3);
    EXPECT_EQ(readings[2].powerSource, QStringLiteral("AC"));
    EXPECT_DOUBLE_EQ(readings[2].percentage, 63);
    // Stops at 8 s, short of the poll at 10 s, so that a further reading could come from the burst
    // alone.
    scheduler.advance(5s);
    EXPECT_EQ(readings.size(), 3) << "one reading for the burst";
}

// A forced reading in the quiet interval reads what the deferred one waited for, which then is not
// taken again.
TEST_F(BatteryHardwareServiceTest, AForcedReadingTakesTheDeferredOnesPlace) {
    reader.startMonitoring(collect(readings));
    scheduler.advance(2s);
    mac.setAdapterAttached(false);
    scheduler.runUntilIdle();
    scheduler.advance(200ms);
    // At 2.2 s, inside the interval opened by the reading at 2 s, so this change is put off until
    // 3 s. The forced update at the same instant reads it straight away.
    mac.setAdapterAttached(true, 96);
    scheduler.runUntilIdle();
    reader.update(true);
    scheduler.runUntilIdle();
    ASSERT_EQ(readings.size(), 3);
    EXPECT_EQ(readings[2].powerSource, QStringLiteral("AC"));
    // Runs to 7.2 s: past 3 s, when the deferred reading would have been taken, and short of the
    // poll at 10 s.
    scheduler.advance(5s);
    EXPECT_EQ(readings.size(), 3);
}

TEST_F(BatteryHardwareServiceTest, WakeForcesAReadingAndSleepIsNeverHeldUp) {
    reader.startMonitoring(collect(readings));
    scheduler.advance(10s); // the timer's reading
    ASSERT_EQ(readings.size(), 2);
    // Only 400 ms after the timer's reading, so an unforced one would have to wait until 11 s. The
    // clock stands still from here on, and a third reading therefore shows that waking does not
    // wait for the interval.
    scheduler.advance(400ms);
    LogCapture log;
    ASSERT_TRUE(mac.requestSleep());
    scheduler.runUntilIdle();
    EXPECT_TRUE(mac.isAsleep()) << "the reader must answer the sleep request at once";
    ASSERT_TRUE(mac.wake());
    scheduler.runUntilIdle();
    EXPECT_EQ(readings.size(), 3);
    EXPECT_TRUE(log.contains(QStringLiteral("System woke — forcing battery refresh")));
}

TEST_F(BatteryHardwareServiceTest, ActivationForcesAReading) {
    reader.startMonitoring(collect(readings));
    scheduler.runUntilIdle();
    // Emits the application's signal by name, without any window being activated. The signal
    // belongs to `QGuiApplication`, so the test program's application object has to be one. The
    // direct connection type makes the emission happen before the call returns.
    QMetaObject::invokeMethod(QCoreApplication::instance(), "applicationStateChanged", Qt::DirectConnection,
                              Q_ARG(Qt::ApplicationState, Qt::ApplicationActive));
    scheduler.runUntilIdle();
    EXPECT_EQ(readings.size(), 2);
}

TEST_F(BatteryHardwareServiceTest, RestartKeepsOneTimerAndTheNewCallbackOnly) {
    QList<SharedBatteryState> first;
    reader.startMonitoring(collect(first));
    // The second start falls at 5 s, halfway through the first timer's period, so that the two
    // timers can be told apart. In the 10 s that follow, the new timer fires once, at 15 s. A
    // first timer left running would also fire at 10 s and give `readings` three entries instead
    // of two.
    scheduler.advance(5s);
    reader.startMonitoring(collect(readings));
    scheduler.runUntilIdle();
    EXPECT_EQ(first.size(), 1);
    EXPECT_EQ(readings.size(), 1); // the forced reading of the second start
    scheduler.advance(10s);
    EXPECT_EQ(first.size(), 1);
    EXPECT_EQ(readings.size(), 2);

    QMetaObject::invokeMethod(QCoreApplication::instance(), "applicationStateChanged", Qt::DirectConnection,
                              Q_ARG(Qt::ApplicationState, Qt::ApplicationActive));
    scheduler.runUntilIdle();
    EXPECT_EQ(readings.size(), 3) << "one activation hook, not two";
}

// With the poll off only what the machine announces, or someone asks for, is read; back on, a
// reading comes at once and the 10 s period counts from it.
TEST_F(BatteryHardwareServiceTest, WithThePollOffChangesStillReadAndTurningItOnReadsAtOnce) {
    // Six periods pass with the poll off and bring nothing beyond the start's reading. The setting
    // must thus survive `startMonitoring`, which may not switch the poll on by itself.
    reader.setPolling(false); // before monitoring: the start reads, no poll follows
    reader.startMonitoring(collect(readings));
    scheduler.advance(60s);
    ASSERT_EQ(readings.size(), 1);

    mac.setAdapterAttached(false);
    scheduler.runUntilIdle();
    ASSERT_EQ(readings.size(), 2);
    EXPECT_EQ(readings[1].powerSource, QStringLiteral("Battery"));
    scheduler.advance(5s);

    // Comes 5 s after the last reading, so the quiet interval plays no part. The reading at 65 s
    // is due to the switch itself, and the next follows at 75 s.
    reader.setPolling(true);
    scheduler.runUntilIdle();
    EXPECT_EQ(readings.size(), 3);
    scheduler.advance(10s);
    EXPECT_EQ(readings.size(), 4);

    reader.setPolling(false);
    scheduler.advance(60s);
    EXPECT_EQ(readings.size(), 4);
}

TEST_F(BatteryHardwareServiceTest, ReadingsBeforeMonitoringGoNowhere) {
    // With no callback registered there is nowhere to deliver to. The result may not be kept for
    // the callback that comes next, and the start must still give its own reading although no time
    // has passed.
    reader.update();
    scheduler.runUntilIdle();
    reader.startMonitoring(collect(readings));
    scheduler.runUntilIdle();
    EXPECT_EQ(readings.size(), 1);
}

// Counts the requests that reach the machine, by name.
class CountingChannel final : public MachineChannel {
public:
    // Shares ownership of the wrapped channel and passes everything on to it.
    explicit CountingChannel(std::shared_ptr<MachineChannel> inner) : inner_(std::move(inner)) {}
    MachineReply call(const QString& op, const QJsonObject& args) override {
        // Noted before the call is passed on, so a request that fails counts as well. Event
        // handlers go straight through and are not counted, and the tokens are those of the inner
        // channel.
        ops.append(op);
        return inner_->call(op, args);
    }
    int addEventHandler(EventHandler handler) override { return inner_->addEventHandler(std::move(handler)); }
    void removeEventHandler(int token) override { inner_->removeEventHandler(token); }
    QStringList ops;

private:
    std::shared_ptr<MachineChannel> inner_;
};

// The service's reader: each reading one request to the machine, taken on a strand of the main
// queue, with the same values as the two layers give apart.
TEST_F(BatteryHardwareServiceTest, OneRequestPerReadingOnAStrandOfTheMainQueue) {
    auto counted = std::make_shared<CountingChannel>(channel);
    // Power sources and readouts share the counting channel, so a separate request by either would
    // show up in `ops`. System power uses the plain channel, which keeps its traffic out of the
    // count.
    BatteryHardwareService service(
        std::make_shared<MachinePowerSources>(counted), std::make_shared<MachineBatteryReadouts>(counted),
        std::make_shared<MachineSystemPower>(channel), scheduler,
        std::make_shared<MainQueueStrand>(scheduler, QStringLiteral("app.brenmoralix.iokit")));
    bool onMainQueue = true;
    service.startMonitoring([&](const SharedBatteryState& reading) {
        onMainQueue = onMainQueue && scheduler.isMainQueue();
        readings.append(reading);
    });
    // The start reads at 0 s and the poll at 10 s. At 12 s the quiet interval is over, so the
    // unplugging below is read at once as the third.
    scheduler.advance(12s);
    mac.setAdapterAttached(false);
    scheduler.runUntilIdle();

    ASSERT_EQ(readings.size(), 3) << "the start, the poll and the change";
    EXPECT_TRUE(onMainQueue);
    // Compares the whole list, so any request besides the three combined ones would fail the test,
    // including one made while setting up.
    EXPECT_EQ(counted->ops, QStringList(3, QStringLiteral("power.battery")));
    SeparateBatteryReadouts apart(std::make_shared<MachinePowerSources>(channel),
                                  std::make_shared<MachineBatteryRegistry>(channel));
    // Taken later than the last reading, yet comparable with it: the simulated battery stands
    // still and the adapter has not changed in between.
    const auto separately = BatteryHardwareService::readBattery(apart.copyReadout());
    ASSERT_TRUE(separately);
    EXPECT_EQ(readings.last(), *separately);
}

// Power sources and registry as a test describes them.
class FixedPowerSources final : public PowerSources {
public:
    // Empty until a test fills it, which stands for power sources that give no list at all.
    std::optional<QList<QVariantMap>> descriptions;
    std::optional<QList<QVariantMap>> copyDescriptions() override { return descriptions; }
    // Refuses the handler, so a reader on these sources hears of no changes and has its own start
    // and poll to go by.
    bool setChangeHandler(std::function<void()>) override { return false; }
};

class FixedRegistry final : public BatteryRegistry {
public:
    std::optional<QVariantMap> properties;
    std::optional<QVariantMap> copyProperties(const QString& serviceClass) override {
        // Any other service class gets nothing, so a reader that asked for the wrong one would
        // find no registry values.
        return serviceClass == kPowerSourceClass ? properties : std::nullopt;
    }
};

// Declines registration and ignores answers, for tests in which sleep and wake play no part.
class NoSystemPower final : public SystemPower {
public:
    bool registerForSystemPower(Handler) override { return false; }
    void allowPowerChange(std::int64_t) override {}
};

// Power sources whose every reading is held inside them until the test lets them go.
class HeldPowerSources final : public PowerSources {
public:
    std::optional<QList<QVariantMap>> copyDescriptions() override {
        std::unique_lock lock(mutex_);
        ++reads_;
        // The test and the held readings wait on the same condition variable for different things,
        // hence `notify_all`: waking a single waiter could pick the wrong one.
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        ++ended_;
        // A complete enough battery to give a valid reading, 50 % charged. Were the charge left
        // out, no reading would be delivered anyway, and a callback count of 0 would prove
        // nothing.
        return QList<QVariantMap>{QVariantMap{{"Type", "InternalBattery"}, {"Current Capacity", 50}}};
    }
    bool setChangeHandler(std::function<void()>) override { return false; }

    // The bound turns a reading that never starts into a failed test instead of a hang. The result
    // is false when the time runs out first.
    bool waitForReading(std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [this] { return reads_ > 0; });
    }
    // Stays in force: readings that come later pass without waiting, and a second call changes
    // nothing.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    int ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    int reads_ = 0;
    int ended_ = 0;
};

// A queue that runs everything on another and, when it goes, calls `onGoing` just before letting
// that one go: the moment its owner takes it down.
class QueueTakenDown final : public SerialQueue {
public:
    QueueTakenDown(std::shared_ptr<SerialQueue> inner, std::function<void()> onGoing)
        : inner_(std::move(inner)), onGoing_(std::move(onGoing)) {}
    ~QueueTakenDown() override {
        // Has to come before the inner queue is let go. A queue that waits for its running task
        // would otherwise wait for a reading that is released only afterwards, and neither would
        // finish.
        onGoing_();
        inner_.reset();
    }
    QString label() const override { return inner_->label(); }
    void async(Task task) override { inner_->async(std::move(task)); }
    WorkItem asyncAfter(Duration delay, Task task) override { return inner_->asyncAfter(delay, std::move(task)); }
    void sync(Task task) override { inner_->sync(std::move(task)); }
    bool isCurrent() const override { return inner_->isCurrent(); }

private:
    std::shared_ptr<SerialQueue> inner_;
    std::function<void()> onGoing_;
};

// The application quits while a reading is held inside the power sources, with another asked for
// behind it: destroying the service lets the held reading go only as it takes its queue down, and
// returns once the reading its queue runs has ended; no reading starts, nor reaches the callback,
// afterwards. Real threads, as at quit.
TEST(BatteryHardwareServiceLifetime, DestroyingTheServiceWaitsForTheRunningReading) {
    QtScheduler scheduler;
    auto sources = std::make_shared<HeldPowerSources>();
    auto service = std::make_unique<BatteryHardwareService>(
        sources, std::make_shared<SeparateBatteryReadouts>(sources, std::make_shared<FixedRegistry>()),
        std::make_shared<NoSystemPower>(), scheduler,
        std::make_shared<QueueTakenDown>(scheduler.makeSerialQueue(QStringLiteral("app.brenmoralix.iokit")),
                                         [sources] { sources->release(); }));
    int updates = 0;
    service->startMonitoring([&updates](const SharedBatteryState&) { ++updates; }); // the start's reading, held
    // Without this wait the service could be destroyed before the worker had begun, and the test
    // would no longer cover a reading in progress.
    ASSERT_TRUE(sources->waitForReading(std::chrono::seconds(30)));
    service->update(true); // queued behind it

    service.reset();
    // The queued reading is dropped, or, when the worker took it up between the held one's end and
    // the queue's stop, waited for as well.
    const int reads = sources->reads();
    EXPECT_GE(sources->ended(), 1) << "the service was gone before its reading ended";
    // Equal counts mean that no reading was still inside the sources when the destructor returned,
    // whether one or both of them had run.
    EXPECT_EQ(sources->ended(), reads);
    sources->release(); // should the service have let it run on

    // What the readings handed to the main queue came before this, and found no service.
    bool later = false;
    // Posted after everything the readings may have handed over, so once it has run, earlier
    // deliveries have had their turn too. Qt's event loop has to be turned by hand here, in slices
    // of up to 20 ms, and the deadline ends the loop if the task never comes.
    scheduler.post([&later] { later = true; });
    const QDeadlineTimer deadline(std::chrono::seconds(30));
    while (!later && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(later);
    EXPECT_EQ(updates, 0);
    EXPECT_EQ(sources->reads(), reads);
}

// Readings asked for and not yet taken when the service goes never run, nor reach the callback.
TEST_F(BatteryHardwareServiceTest, ReadingsStillQueuedWhenTheServiceGoesNeverRun) {
    auto counted = std::make_shared<CountingChannel>(channel);
    auto service = std::make_unique<BatteryHardwareService>(std::make_shared<MachinePowerSources>(counted),
                                                            std::make_shared<MachineBatteryRegistry>(counted),
                                                            std::make_shared<MachineSystemPower>(channel), scheduler);
    service->startMonitoring(collect(readings));
    service->update(true);
    // The clock has not been run since the start, so both requested readings are still waiting.
    // The 30 s that follow would be enough for them and for three polls, had anything outlived the
    // service.
    service.reset();
    scheduler.advance(30s);
    EXPECT_TRUE(counted->ops.isEmpty()) << counted->ops.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(readings.isEmpty());
}

// Listed ahead of the internal battery in several tests. Code that took the first source instead
// of the right type would show up through its charge of 10 or its condition "Good".
const QVariantMap kUps{{"Type", "UPS"}, {"Current Capacity", 10}, {"BatteryHealthCondition", "Good"}};

TEST(BatteryReadingTest, ValuesComeFromTheInternalBatteryAndTheRegistry) {
    const QVariantMap battery{{"Type", "InternalBattery"},
                              {"Current Capacity", 40},
                              {"Max Capacity", 50},
                              {"Is Charging", false},
                              {"Power Source State", "Battery Power"},
                              {"Time to Empty", 95}};
    const struct {
        const char* name;
        QList<QVariantMap> descriptions;
        std::optional<QVariantMap> registry;
        double percentage;
        double acWatts, batteryWatts;
        qint64 timeToFull, timeToEmpty;
        // The default lets the rows without a cycle count leave this field out.
        std::optional<qint64> cycleCount = std::nullopt;
    } cases[] = {
        {"registry capacity, discharging",
         {kUps, battery},
         QVariantMap{{"CurrentCapacity", 83},
                     {"MaxCapacity", 100},
                     {"Amperage", -1500},
                     {"Voltage", 12000},
                     {"CycleCount", 312}},
         83,
         0,
         18,
         -1,
         95,
         312},
        {"registry maximum 0", {battery}, QVariantMap{{"CurrentCapacity", 83}, {"MaxCapacity", 0}}, 80, 0, 0, -1, 95},
        {"no registry entry", {battery}, std::nullopt, 80, 0, 0, -1, 95},
        {"adapter watts",
         {battery},
         QVariantMap{{"AdapterDetails", QVariantMap{{"Watts", 67}}}, {"Amperage", 2000}, {"Voltage", 12500}},
         80,
         67,
         25,
         -1,
         95},
        {"no maximum in the description",
         {QVariantMap{{"Type", "InternalBattery"}, {"Current Capacity", 77}, {"Time to Full Charge", 12.5}}},
         std::nullopt,
         77,
         0,
         0,
         -1,
         -1},
    };
    for (const auto& c : cases) {
        const auto reading = BatteryHardwareService::readBattery({c.descriptions, c.registry});
        ASSERT_TRUE(reading) << c.name;
        EXPECT_DOUBLE_EQ(reading->percentage, c.percentage) << c.name;
        // Holds for every row: with an adapter's wattage in the registry it is still the
        // description's state that decides, and a description without a state counts as battery.
        EXPECT_EQ(reading->powerSource, QStringLiteral("Battery")) << c.name;
        EXPECT_DOUBLE_EQ(reading->acWatts, c.acWatts) << c.name;
        EXPECT_DOUBLE_EQ(reading->batteryWatts, c.batteryWatts) << c.name;
        EXPECT_EQ(reading->timeToFull, c.timeToFull) << c.name;
        EXPECT_EQ(reading->timeToEmpty, c.timeToEmpty) << c.name;
        EXPECT_EQ(reading->cycleCount, c.cycleCount) << c.name;
    }
}

// The system's load is measured or not at all: the machine's own figure, or what the adapter
// measurably gives less what goes into the battery; never the adapter's rating. On battery without
// the machine's figure the battery's own power (in the reading) is the load.
TEST(BatteryReadingTest, TheSystemLoadIsReadOnlyWhereItIsMeasured) {
    const QVariantMap rating{{"Watts", 96}};
    // Builds a telemetry entry with a single key, so that each row has either the machine's own
    // figure or the measured input, not both.
    const auto telemetry = [](const char* key, int milliwatts) { return QVariantMap{{key, milliwatts}}; };
    const struct {
        const char* name;
        std::optional<QVariantMap> registry;
        std::optional<double> load;
    } cases[] = {
        {"machine's figure, on battery",
         QVariantMap{{"Amperage", -1500}, {"Voltage", 12000}, {"PowerTelemetryData", telemetry("SystemLoad", 12300)}},
         12.3},
        {"machine's figure, on mains charging",
         QVariantMap{{"AdapterDetails", rating},
                     {"Amperage", 2000},
                     {"Voltage", 12500},
                     {"PowerTelemetryData", telemetry("SystemLoad", 7400)}},
         7.4},
        {"on battery, nothing measured", QVariantMap{{"Amperage", -1500}, {"Voltage", 12000}}, std::nullopt},
        {"on mains charging, the input measured",
         QVariantMap{{"AdapterDetails", rating},
                     {"Amperage", 2000},
                     {"Voltage", 12500},
                     {"PowerTelemetryData", telemetry("SystemPowerIn", 45000)}},
         20},
        {"on mains charging, only the rating",
         QVariantMap{{"AdapterDetails", rating}, {"Amperage", 2000}, {"Voltage", 12500}}, std::nullopt},
        {"on mains full, the input measured",
         QVariantMap{{"Amperage", 0}, {"Voltage", 12600}, {"PowerTelemetryData", telemetry("SystemPowerIn", 9000)}}, 9},
        {"on mains full, only the rating", QVariantMap{{"AdapterDetails", rating}, {"Amperage", 0}, {"Voltage", 12600}},
         std::nullopt},
        {"an adapter too weak, the battery helping",
         QVariantMap{
             {"Amperage", -1000}, {"Voltage", 12000}, {"PowerTelemetryData", telemetry("SystemPowerIn", 30000)}},
         42},
        {"the input measured, the battery's current not",
         QVariantMap{{"PowerTelemetryData", telemetry("SystemPowerIn", 30000)}}, std::nullopt},
        {"no registry entry", std::nullopt, std::nullopt},
    };
    const QVariantMap battery{{"Type", "InternalBattery"}, {"Current Capacity", 60}};
    for (const auto& c : cases) {
        const std::optional<double> load =
            BatteryHardwareService::readSystemLoad({QList<QVariantMap>{battery}, c.registry});
        // Ends the test on a mismatch, so the expected load has a value whenever the measured one
        // is compared with it below.
        ASSERT_EQ(load.has_value(), c.load.has_value()) << c.name;
        if (load) {
            EXPECT_NEAR(*load, *c.load, 1e-9) << c.name;
        }
    }
}

TEST(BatteryReadingTest, ABatteryThatReportsNoChargeGivesNoReading) {
    const QVariantMap battery{{"Type", "InternalBattery"}, {"Max Capacity", 100}, {"Is Charging", true}};
    EXPECT_FALSE(BatteryHardwareService::readBattery({QList<QVariantMap>{battery}, QVariantMap{{"MaxCapacity", 100}}}))
        << "0 % made up would count as an empty battery";
}

TEST(BatteryReadingTest, DesktopMacDeliversNothingAndSaysSo) {
    ManualScheduler scheduler;
    auto sources = std::make_shared<FixedPowerSources>();
    sources->descriptions = QList<QVariantMap>{kUps};
    auto registry = std::make_shared<FixedRegistry>();
    BatteryHardwareService reader(sources, registry, std::make_shared<NoSystemPower>(), scheduler);
    // Set up before monitoring starts, so that the message from the very first attempt is caught
    // as well. The 30 s then cover the start and three polls, and none of them may deliver the
    // UPS's charge.
    LogCapture log;
    int delivered = 0;
    reader.startMonitoring([&](const SharedBatteryState&) { ++delivered; });
    scheduler.advance(30s);
    EXPECT_EQ(delivered, 0);
    EXPECT_TRUE(log.contains(QStringLiteral("fetchCurrentState returned nil — battery data unavailable")));
}

TEST(BatteryReadingTest, HealthConditionIsTheInternalBatterysNotTheFirstSources) {
    FixedPowerSources sources;
    sources.descriptions =
        QList<QVariantMap>{kUps, QVariantMap{{"Type", "InternalBattery"}, {"BatteryHealthCondition", "Check Battery"}}};
    EXPECT_EQ(BatteryHardwareService::internalBatteryHealthCondition(sources), QStringLiteral("Check Battery"));
    // With no condition on the internal battery the answer is empty: the UPS's "Good" may not
    // stand in for it.
    sources.descriptions = QList<QVariantMap>{kUps, QVariantMap{{"Type", "InternalBattery"}}};
    EXPECT_EQ(BatteryHardwareService::internalBatteryHealthCondition(sources), std::nullopt);
}

} // namespace
