/*
 * Checks the store that keeps battery samples in memory and in a JSON file: which samples it
 * keeps, how many, and what it does with files it can't read. Loading and saving run as queued
 * work, so a test opens the store and drains the manual scheduler before it looks at the history
 * or the file; where it leaves the queue undrained, the pending save is the point of the test. The
 * fixture works in a temporary root of its own. The last test uses real threads instead, to catch
 * the store being destroyed while its queue is busy.
 */
#include "core/services/AnalyticsStore.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/clock/QtScheduler.h"
#include "tests/core/services/HistoryFixtures.h"
#include "tests/core/services/LogCapture.h"
#include "tests/support/TestRoot.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Returns nothing because a fatal gtest assertion needs a void function. A failed open ends this
// helper but not the test that called it. The file is flushed and closed as `file` goes out of
// scope.
void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// A file that can't be opened reads as empty. Parsed as JSON that gives an empty array, so the
// size checks in the tests fail instead of crashing.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A history file of `count` samples a minute apart, in the file's own form, numbered from `first`.
QByteArray historyFile(int count, int first = 0) {
    QJsonArray array;
    for (int i = first; i < first + count; ++i) {
        // Time and charge both follow from the sample's number, so a test can tell which samples
        // survived. Number 5, for example, lies 300 s after number 0 and has a charge of 55.
        array.append(QJsonObject{{"t", 800000000.0 + 60 * i},
                                 {"p", 50 + i % 40},
                                 {"h", 92.5},
                                 {"s", "Nominal"},
                                 {"c", i % 2 == 0},
                                 {"tp", 31.5}});
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

class AnalyticsStoreTest : public ::testing::Test {
protected:
    // The constructor only queues the load. Draining the scheduler here means the file has been
    // read, and capped or moved aside if need be, before the test sees the store.
    std::unique_ptr<AnalyticsStore> open() {
        auto store = std::make_unique<AnalyticsStore>(path, scheduler);
        scheduler.runUntilIdle();
        return store;
    }
    // Offers a sample and lets its save finish, so the file can be read straight afterwards. Tests
    // that care about a save still waiting call the store directly.
    void record(AnalyticsStore& store, double percentage, bool charging, double health = 95) {
        store.record(percentage, QStringLiteral("Nominal"), charging, health, 30);
        scheduler.runUntilIdle();
    }

    // Declared before `path`, whose initial value is built from it.
    testsupport::TestRoot root;
    QString path = root.filePath(QStringLiteral("history.json"));
    ManualScheduler scheduler;
};

TEST_F(AnalyticsStoreTest, KeepsOnlySamplesThatSaySomethingNew) {
    // `after` is the time since the step before, not since the start. A sample is kept when 300 s
    // have passed, the charge has moved by 5 points or the charging flag has flipped.
    const struct {
        const char* name;
        std::chrono::milliseconds after;
        double percentage;
        bool charging;
        bool kept;
    } steps[] = {
        {"first sample", 0s, 50, false, true},
        {"299 s and 4.9 points", 299s, 54.9, false, false},
        {"300 s", 1s, 54.9, false, true},
        {"10 s but 5 points", 10s, 59.9, false, true},
        {"flag flipped 1 s later", 1s, 59.9, true, true},
        {"nothing new", 1s, 60, true, false},
    };
    auto store = open();
    qsizetype expected = 0;
    for (const auto& step : steps) {
        // The comparison is with the last sample kept, not the last one offered. The third step
        // comes only 1 s after a refused sample but 300 s after the first, so it is kept.
        scheduler.advance(step.after);
        record(*store, step.percentage, step.charging);
        expected += step.kept ? 1 : 0;
        EXPECT_EQ(store->getHistory().size(), expected) << step.name;
    }
}

TEST_F(AnalyticsStoreTest, ASampleOnTheMainQueueIsTakenThereWithoutAHopToTheStoresQueue) {
    auto store = open();
    // The load is already done, and from then on a call on the main queue adds the sample before
    // it returns. That is why the history can be read without draining the scheduler.
    store->record(50, QStringLiteral("Nominal"), false, 95, 30);
    EXPECT_EQ(store->getHistory().size(), 1) << "taken at once";
    store->record(50.5, QStringLiteral("Nominal"), false, 95, 30);
    EXPECT_EQ(scheduler.pendingCount(), 1u) << "the first sample's save alone; the second says nothing new";
    scheduler.runUntilIdle();
    EXPECT_EQ(store->getHistory().size(), 1);
}

TEST_F(AnalyticsStoreTest, SamplesSurviveARestartExactly) {
    {
        auto store = open();
        // 42.5 and 91.25 have exact binary forms, so the values read back can be compared for
        // equality without a tolerance.
        record(*store, 42.5, true, 91.25);
        // The next sample differs by only half a point and has the same flag, so without these 300
        // s it would be dropped.
        scheduler.advance(300s);
        // The quote, backslash and newline need escaping in JSON, and the degree sign is outside
        // ASCII, so the name comes back whole only if both writing and reading handle them.
        store->record(43, QStringLiteral("Odd \"name\"\\\n°"), true, 95, 30);
        scheduler.runUntilIdle();
        EXPECT_EQ(store->getHistory().size(), 2);
    }
    // The first store went at the end of the block above, so all that this one knows comes from
    // the file.
    auto reopened = open();
    const auto history = reopened->getHistory();
    ASSERT_EQ(history.size(), 2);
    EXPECT_EQ(history[0].timestamp, toMicrosecondsForTest(ManualScheduler::defaultWallStart()));
    EXPECT_EQ(history[0].percentage, 42.5);
    EXPECT_EQ(history[0].health, 91.25);
    EXPECT_EQ(history[0].thermalState, QStringLiteral("Nominal"));
    EXPECT_TRUE(history[0].isCharging);
    EXPECT_EQ(history[0].temperature, 30);
    EXPECT_EQ(history[1].timestamp - history[0].timestamp, 300s);
    EXPECT_EQ(history[1].thermalState, QStringLiteral("Odd \"name\"\\\n°"));
}

TEST_F(AnalyticsStoreTest, HoldsAtMostAThousandSamplesInMemoryAndOnDisk) {
    writeFile(path, historyFile(1000));
    auto store = open();
    ASSERT_EQ(store->getHistory().size(), 1000);
    // Copied now, because it has to turn up as the oldest once the next sample pushes out the
    // first.
    const auto secondOldest = store->getHistory()[1];

    record(*store, 10, false); // far from the last sample: kept
    const auto history = store->getHistory();
    ASSERT_EQ(history.size(), 1000);
    EXPECT_EQ(history.first(), secondOldest);
    EXPECT_EQ(history.last().percentage, 10);
    EXPECT_EQ(QJsonDocument::fromJson(readFile(path)).array().size(), 1000);
}

TEST_F(AnalyticsStoreTest, ALongerFileIsCappedOnLoadAndKeptWholeBeside) {
    // Five too many. The cap takes them from the old end, so sample number 5 becomes the first,
    // with a charge of 55.
    const QByteArray longer = historyFile(1005);
    writeFile(path, longer);
    LogCapture log;
    auto store = open();

    const auto history = store->getHistory();
    ASSERT_EQ(history.size(), 1000);
    EXPECT_EQ(history.first().percentage, 55) << "the newest samples are kept: the first is the file's sixth";
    // A thousand samples a minute apart span 999 gaps, which shows that no sample is missing in
    // between.
    EXPECT_EQ(history.last().timestamp - history.first().timestamp, 999min);
    EXPECT_EQ(QJsonDocument::fromJson(readFile(path)).array().size(), 1000) << "the capped history is saved at once";
    // The name ends in a part the test doesn't know, so the file is found by pattern.
    const QStringList aside = QDir(root.path()).entryList({QStringLiteral("history.json.uncapped-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readFile(root.filePath(aside.first())), longer) << "nothing dropped is lost";
    EXPECT_TRUE(log.contains(QStringLiteral("held 1005 samples")));

    // After the cap the store carries on like any full one: a new sample pushes out the oldest.
    record(*store, 10, false);
    EXPECT_EQ(store->getHistory().size(), 1000);
}

TEST_F(AnalyticsStoreTest, ASamplesSaveWritesTheCappedHistoryWhateverTheFileHeld) {
    // Files that end in the same 1000 samples: after each, one kept sample writes the very bytes
    // it writes after a file that was just full, so its save costs the same.
    QByteArray afterFullFile;
    for (const int held : {1000, 1001, 20000}) {
        // Clears what the last pass left, its file set aside included. The store of that pass is
        // already gone, so it can't write into the new folder.
        QDir(root.path()).removeRecursively();
        QDir().mkpath(root.path());
        // Starting at 20000 - held makes each file end with number 19999: the first starts at
        // 19000, the second at 18999 and the third at 0. The last thousand are therefore the same
        // in all three.
        writeFile(path, historyFile(held, 20000 - held));
        auto store = open();
        record(*store, 10, false);
        const QByteArray saved = readFile(path);
        EXPECT_EQ(QJsonDocument::fromJson(saved).array().size(), 1000) << held;
        // The first pass, with the file that was exactly full, provides the bytes the other two
        // are compared with. The test never advances the clock, so the new sample's stamp doesn't
        // differ between passes.
        if (afterFullFile.isEmpty())
            afterFullFile = saved;
        else
            EXPECT_EQ(saved, afterFullFile) << held;
    }
}

TEST_F(AnalyticsStoreTest, MissingTemperatureReadsAsZero) {
    // One sample lacks the temperature and the other has it as null, and both count as zero. The
    // unknown key in the second is passed over. The half second in the first time must survive
    // too, hence a gap of 299.5 s.
    writeFile(path, R"([{"t":800000000.5,"p":80,"h":95,"s":"Fair","c":false},
                        {"t":800000300,"p":81,"h":95,"s":"Fair","c":false,"tp":null,"extra":1}])");
    auto store = open();
    const auto history = store->getHistory();
    ASSERT_EQ(history.size(), 2);
    EXPECT_EQ(history[0].temperature, 0);
    EXPECT_EQ(history[1].temperature, 0);
    EXPECT_EQ(history[1].timestamp - history[0].timestamp, 299500ms);
}

TEST_F(AnalyticsStoreTest, CorruptFileIsKeptAsideAndTheStoreStartsEmpty) {
    // In order: no JSON at all, an object where an array belongs, a sample without a time, a time
    // written as text, and a temperature written as text. A missing or null temperature is
    // accepted, but one of the wrong type makes the whole file unreadable.
    const QByteArray cases[] = {
        "not json",
        R"({"t":1})",
        R"([{"p":80,"h":95,"s":"Fair","c":false}])",
        R"([{"t":"yesterday","p":80,"h":95,"s":"Fair","c":false}])",
        R"([{"t":800000000,"p":80,"h":95,"s":"Fair","c":false,"tp":"hot"}])",
    };
    for (const QByteArray& content : cases) {
        // Each case needs an empty folder, or the files set aside by earlier cases would spoil the
        // count of one below.
        QDir(root.path()).removeRecursively();
        QDir().mkpath(root.path());
        writeFile(path, content);
        LogCapture log;
        auto store = open();
        EXPECT_TRUE(store->getHistory().isEmpty()) << content.constData();
        EXPECT_TRUE(log.contains(QStringLiteral("is not readable history"))) << content.constData();
        const QStringList aside = QDir(root.path()).entryList({QStringLiteral("history.json.corrupt-*")}, QDir::Files);
        ASSERT_EQ(aside.size(), 1) << content.constData();
        EXPECT_EQ(readFile(root.filePath(aside.first())), content);

        // Moving the bad file away has freed its name, so the next sample creates a new file that
        // holds it alone.
        record(*store, 50, false);
        EXPECT_EQ(QJsonDocument::fromJson(readFile(path)).array().size(), 1);
    }
}

TEST_F(AnalyticsStoreTest, AFolderInTheFilesPlaceIsMovedAsideSoNewHistoryIsSaved) {
    // Creates a folder with the very name of the history file. Left in place, it would block each
    // later save.
    ASSERT_TRUE(QDir().mkpath(path));
    LogCapture log;
    auto store = open();
    EXPECT_TRUE(store->getHistory().isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("is not readable history"))) << log.captured().join('\n').toStdString();
    EXPECT_EQ(QDir(root.path()).entryList({QStringLiteral("history.json.corrupt-*")}, QDir::Dirs).size(), 1);

    record(*store, 50, false);
    EXPECT_EQ(QJsonDocument::fromJson(readFile(path)).array().size(), 1);
}

TEST_F(AnalyticsStoreTest, MissingFileStartsEmptyWithoutALogLine) {
    // Starts before the store is opened, so that a line written during the load would be caught.
    LogCapture log;
    auto store = open();
    EXPECT_TRUE(store->getHistory().isEmpty());
    EXPECT_TRUE(log.captured().isEmpty());
}

TEST_F(AnalyticsStoreTest, NonFiniteSampleIsRefusedAndLaterSamplesStillSave) {
    auto store = open();
    LogCapture log;
    // JSON has no form for NaN or infinity, so such a sample has to be stopped before it gets into
    // the history. One has a bad charge and the other a bad health.
    store->record(std::nan(""), QStringLiteral("Nominal"), false, 95, 30);
    store->record(50, QStringLiteral("Nominal"), false, INFINITY, 30);
    scheduler.runUntilIdle();
    EXPECT_TRUE(store->getHistory().isEmpty());
    // Two samples were refused but one line is expected, so a sensor that keeps failing doesn't
    // fill the log.
    EXPECT_EQ(log.captured().filter(QStringLiteral("History sample refused")).size(), 1);

    record(*store, 50, false);
    EXPECT_EQ(store->getHistory().size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(readFile(path)).array().size(), 1);
}

TEST_F(AnalyticsStoreTest, AStoreGivenItsOwnPathCreatesNoOtherFolder) {
    auto store = open();
    record(*store, 50, false);
    EXPECT_TRUE(QFileInfo::exists(path));
    // These are the places the default path leads to, as the next test shows. Finding either of
    // them here would mean that the default had been worked out although a path was given.
    EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("service"))));
    EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("tmp"))));
}

TEST_F(AnalyticsStoreTest, LivesInApplicationSupportOrElseTheTemporaryFolder) {
    EXPECT_EQ(AnalyticsStore::defaultFilePath(),
              root.filePath(QStringLiteral("service/Application Support/Brenmoralix/history.json")));

    // Starts over, then puts a plain file where the folder should be. The folder can't be created
    // there, so the path has to fall back to the temporary one.
    QDir(root.path()).removeRecursively();
    QDir().mkpath(root.filePath(QStringLiteral("service")));
    writeFile(root.filePath(QStringLiteral("service/Application Support")), "a file where the folder belongs");
    const QString fallback = AnalyticsStore::defaultFilePath();
    EXPECT_EQ(fallback, root.filePath(QStringLiteral("tmp/brenmoralix_history.json")));

    // Without a path the store picks the default for itself, and the saved sample shows that it
    // ends up at the fallback too.
    AnalyticsStore store(std::nullopt, scheduler);
    scheduler.runUntilIdle();
    record(store, 50, false);
    EXPECT_EQ(QJsonDocument::fromJson(readFile(fallback)).array().size(), 1);
}

// A sample kept on the main queue just before the store goes, its save still queued: the store's
// destructor writes it, and leaves nothing of the store to run.
TEST_F(AnalyticsStoreTest, ASampleKeptJustBeforeTheStoreGoesIsOnDiskAfterwards) {
    auto store = open();
    record(*store, 50, false);
    scheduler.advance(300s);
    // The scheduler is deliberately not run after this, so the sample is in memory while the file
    // still holds only the first.
    store->record(51, QStringLiteral("Nominal"), true, 95, 30);
    ASSERT_EQ(scheduler.pendingCount(), 1u) << "its save is queued";
    store.reset();
    // A task left behind would run later against a store that no longer exists.
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    const QJsonArray saved = QJsonDocument::fromJson(readFile(path)).array();
    ASSERT_EQ(saved.size(), 2);
    EXPECT_EQ(saved[1].toObject().value(QLatin1String("p")).toDouble(), 51);
}

// The program's main holds the shared store's lifetime: when it ends, the store is taken down
// there, its last sample on disk, and a later use makes a new store that loads it.
TEST_F(AnalyticsStoreTest, TheSharedStoreGoesWithTheLifetimeMainHoldsAndSavesItsLastSample) {
    // Has to come before the first use of the shared store, which would otherwise not run on the
    // manual clock.
    Scheduler::setShared(&scheduler);
    {
        AnalyticsStore::SharedLifetime lifetime;
        AnalyticsStore& store = AnalyticsStore::shared();
        EXPECT_EQ(&AnalyticsStore::shared(), &store);
        // Finishes the load first, so that the sample below is taken at once. Its save is then
        // left waiting for the end of the lifetime to write it.
        scheduler.runUntilIdle();
        store.record(50, QStringLiteral("Nominal"), false, 95, 30);
    }
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    EXPECT_EQ(QJsonDocument::fromJson(readFile(AnalyticsStore::defaultFilePath())).array().size(), 1);
    {
        AnalyticsStore::SharedLifetime lifetime;
        AnalyticsStore& reopened = AnalyticsStore::shared();
        scheduler.runUntilIdle();
        EXPECT_EQ(reopened.getHistory().size(), 1);
    }
    // The scheduler belongs to the fixture and goes with it, so the shared pointer must not be
    // left pointing at it.
    Scheduler::setShared(nullptr);
}

// The real clock, whose wall time read on the store's queue (a sample's stamp) can be held there
// until the test lets it go.
class HeldStampClock final : public Scheduler {
public:
    // Reads on the main queue pass straight through. On any other queue the call is counted, wakes
    // the waiting test and then blocks until `release()`. A second count goes up only after that,
    // so the two tell a stamp that has begun from one that has finished.
    WallTime wallNow() const override {
        if (real_.isMainQueue())
            return real_.wallNow();
        std::unique_lock lock(mutex_);
        ++stamps_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        ++stampsTaken_;
        return real_.wallNow();
    }
    MonotonicTime monotonicNow() const override { return real_.monotonicNow(); }
    void post(Task task) override { real_.post(std::move(task)); }
    WorkItem postAfter(Duration delay, Task task) override { return real_.postAfter(delay, std::move(task)); }
    WorkItem repeating(Duration interval, Task task) override { return real_.repeating(interval, std::move(task)); }
    std::shared_ptr<SerialQueue> makeSerialQueue(const QString& label) override { return real_.makeSerialQueue(label); }
    bool isMainQueue() const override { return real_.isMainQueue(); }

    // The condition is checked before waiting, so a stamp that began earlier is not missed. The
    // bound turns a store that never stamps into a failed test instead of a hang.
    bool waitForStamp(std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [this] { return stamps_ > 0; });
    }
    // Opens the gate for good: stamps asked for later go through without waiting, so a queued
    // sample wrongly stamped would show up in the count.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int stamps() const {
        std::lock_guard lock(mutex_);
        return stamps_;
    }
    int stampsTaken() const {
        std::lock_guard lock(mutex_);
        return stampsTaken_;
    }

private:
    QtScheduler real_;
    // The lock, the condition and the two counters are mutable because `wallNow()` is const and
    // still has to change them.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool released_ = false;
    mutable int stamps_ = 0;
    mutable int stampsTaken_ = 0;
};

// The program quits while the store's queue stamps a sample, with another behind it: taking the
// store down waits for the running work, the queued sample is never stamped, and what the running
// work hands to the main queue finds no store. Real threads, as at quit.
TEST(AnalyticsStoreLifetime, DestroyingTheStoreWaitsForItsRunningWorkAndDropsTheQueuedWork) {
    testsupport::TestRoot root;
    const QString path = root.filePath(QStringLiteral("history.json"));
    // Declared before the store, which uses it until the end of its destructor.
    HeldStampClock clock;
    auto store = std::make_unique<AnalyticsStore>(path, clock);
    int changes = 0;
    QObject::connect(store.get(), &AnalyticsStore::historyChanged, [&changes] { ++changes; });
    // Until the load has reached the main queue, samples are stamped on the store's queue, behind it.
    store->record(50, QStringLiteral("Nominal"), false, 95, 30); // held as it is stamped
    store->record(60, QStringLiteral("Nominal"), true, 95, 30);  // queued behind it
    // Makes sure the first stamp is under way before the store is taken down. Otherwise the
    // destructor might find the queue not yet started, and the wait would go untested.
    ASSERT_TRUE(clock.waitForStamp(std::chrono::seconds(30)));

    // Let go a moment after the store starts going, so that its destructor finds the work running.
    std::thread releaser([&clock] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        clock.release();
    });
    // Blocks the main thread until the held stamp is let go, which is why the release has to come
    // from another thread.
    store.reset();
    // Read right after the destructor returns. A count of 0 would mean that it hadn't waited for
    // the running stamp.
    EXPECT_EQ(clock.stampsTaken(), 1) << "the store was gone before its running work ended";
    releaser.join();

    bool later = false;
    // A marker posted behind whatever the store's work had already handed to the main queue. Once
    // it has run, those tasks have had their turn as well, and the checks below are final.
    clock.post([&later] { later = true; });
    const QDeadlineTimer deadline(std::chrono::seconds(30));
    // Posted work needs the Qt event loop, which a test has to drive itself. The deadline keeps a
    // lost marker from hanging the run.
    while (!later && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(later);
    EXPECT_EQ(clock.stamps(), 1) << "the queued sample was stamped after the store had gone";
    // The finished stamp belonged to a store that was already going, so it must neither announce a
    // change nor leave a file behind.
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(QFileInfo::exists(path)) << "no sample was kept, so nothing is saved";
}

} // namespace
