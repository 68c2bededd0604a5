#include "platform/fswatch/FolderWatch.h"
#include "platform/fs/AtomicFile.h"
#include "tools/harness/ProcessFigures.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <memory>

#include <unistd.h>

namespace {

// Runs the event loop until `done` holds or ten seconds have passed (a loaded machine is slow).
template <typename Condition> bool waitFor(Condition done) {
    QDeadlineTimer deadline(10000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

TEST(SystemFolderWatch, ReportsAFileWrittenIntoTheFolderByRename) {
    QTemporaryDir dir;
    platform::SystemFolderWatch watch;
    int changes = 0;
    ASSERT_TRUE(watch.watch(dir.path(), [&] { ++changes; }));
    ASSERT_TRUE(platform::fs::writeAtomically(dir.filePath("com.apple.batteryui.charging.mac.plist"), "{}"));
    EXPECT_TRUE(waitFor([&] { return changes > 0; }));

    // A handler that stops its own watch is safe, and nothing is reported after a stop.
    watch.watch(dir.path(), [&] {
        ++changes;
        watch.stop();
    });
    changes = 0;
    ASSERT_TRUE(platform::fs::writeAtomically(dir.filePath("other.plist"), "{}"));
    EXPECT_TRUE(waitFor([&] { return changes > 0; }));
    ASSERT_TRUE(platform::fs::writeAtomically(dir.filePath("third.plist"), "{}"));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(changes, 1);
}

TEST(SystemFolderWatch, RefusesWhatIsNoFolder) {
    QTemporaryDir dir;
    platform::SystemFolderWatch watch;
    EXPECT_FALSE(watch.watch(dir.filePath("missing"), [] {}));
    ASSERT_TRUE(platform::fs::writeAtomically(dir.filePath("file"), "x"));
    EXPECT_FALSE(watch.watch(dir.filePath("file"), [] {}));
}

// The watches of a thread share one inotify descriptor, and each hears its own folder only.
TEST(SystemFolderWatch, WatchesOfTwoFoldersShareOneDescriptorAndEachHearsItsOwnFolder) {
    QTemporaryDir first;
    QTemporaryDir second;
    const int before = harness::openDescriptorsOfKind(::getpid(), "inotify");
    platform::SystemFolderWatch firstWatch;
    platform::SystemFolderWatch secondWatch;
    platform::SystemFolderWatch secondAgain;
    int firstChanges = 0;
    int secondChanges = 0;
    int secondAgainChanges = 0;
    ASSERT_TRUE(firstWatch.watch(first.path(), [&] { ++firstChanges; }));
    ASSERT_TRUE(secondWatch.watch(second.path(), [&] { ++secondChanges; }));
    ASSERT_TRUE(secondAgain.watch(second.path(), [&] { ++secondAgainChanges; }));
    EXPECT_LE(harness::openDescriptorsOfKind(::getpid(), "inotify"), before + 1);

    ASSERT_TRUE(platform::fs::writeAtomically(first.filePath("a.plist"), "{}"));
    ASSERT_TRUE(waitFor([&] { return firstChanges > 0; }));
    ASSERT_TRUE(platform::fs::writeAtomically(second.filePath("b.plist"), "{}"));
    ASSERT_TRUE(waitFor([&] { return secondChanges > 0 && secondAgainChanges > 0; }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    const int firstSeen = firstChanges;

    // A watch that stops leaves the other watch of its folder listening; the first folder's watch
    // still hears nothing of the second folder.
    secondWatch.stop();
    secondChanges = 0;
    secondAgainChanges = 0;
    ASSERT_TRUE(platform::fs::writeAtomically(second.filePath("c.plist"), "{}"));
    ASSERT_TRUE(waitFor([&] { return secondAgainChanges > 0; }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(secondChanges, 0);
    EXPECT_EQ(firstChanges, firstSeen);

    // A watch moved to the other folder hears that folder and no longer its old one.
    ASSERT_TRUE(secondAgain.watch(first.path(), [&] { ++secondAgainChanges; }));
    firstChanges = 0;
    secondAgainChanges = 0;
    ASSERT_TRUE(platform::fs::writeAtomically(second.filePath("d.plist"), "{}"));
    ASSERT_TRUE(platform::fs::writeAtomically(first.filePath("e.plist"), "{}"));
    ASSERT_TRUE(waitFor([&] { return firstChanges > 0 && secondAgainChanges > 0; }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(secondChanges, 0);
}

// A handler may destroy the last watch of the thread, and with it the shared watcher that is
// delivering the change; a later watch starts afresh.
TEST(SystemFolderWatch, AHandlerThatDestroysTheLastWatchIsSafe) {
    QTemporaryDir dir;
    auto watch = std::make_unique<platform::SystemFolderWatch>();
    int changes = 0;
    ASSERT_TRUE(watch->watch(dir.path(), [&] {
        ++changes;
        watch.reset();
    }));
    ASSERT_TRUE(platform::fs::writeAtomically(dir.filePath("a.plist"), "{}"));
    ASSERT_TRUE(waitFor([&] { return changes > 0; }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(changes, 1);

    platform::SystemFolderWatch again;
    ASSERT_TRUE(again.watch(dir.path(), [&] { ++changes; }));
    ASSERT_TRUE(platform::fs::writeAtomically(dir.filePath("b.plist"), "{}"));
    EXPECT_TRUE(waitFor([&] { return changes > 1; }));
}

TEST(ManualFolderWatch, SignalsOnlyWhileWatching) {
    platform::ManualFolderWatch watch;
    int changes = 0;
    EXPECT_FALSE(watch.signalChange());
    ASSERT_TRUE(watch.watch("/Users/alex/Library/Preferences", [&] { ++changes; }));
    EXPECT_TRUE(watch.signalChange());
    watch.stop();
    EXPECT_FALSE(watch.signalChange());
    watch.setUnwatchable(true);
    EXPECT_FALSE(watch.watch("/x", [&] { ++changes; }));
    EXPECT_EQ(changes, 1);
}

} // namespace
