#include "platform/fswatch/FolderWatch.h"
#include "platform/fs/AtomicFile.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>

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
