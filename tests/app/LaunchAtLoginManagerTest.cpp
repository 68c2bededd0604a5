#include "Brenmoralix/shell/LaunchAtLoginManager.h"
#include "tests/app/ScriptedServiceManager.h"

#include "platform/fswatch/FolderWatch.h"
#include "platform/prefs/MemoryPreferences.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

using Status = platform::servicemanagement::ServiceStatus;

class LaunchAtLoginManagerTest : public ::testing::Test {
protected:
    LaunchAtLoginManagerTest() { services.loginFolder = QStringLiteral("/home/user/.config/autostart"); }

    // Watched through a manual folder watch that the test keeps a hand on.
    platform::ManualFolderWatch& watch() {
        auto owned = std::make_unique<platform::ManualFolderWatch>();
        platform::ManualFolderWatch& kept = *owned;
        manager.watchForChanges(std::move(owned));
        return kept;
    }

    ScriptedServiceManager services;
    platform::MemoryPreferences preferences;
    LaunchAtLoginManager manager{services, preferences, [](const QString&) {}};
};

TEST_F(LaunchAtLoginManagerTest, UnwatchedEveryReadAsksTheSystem) {
    services.agentStatus = Status::Enabled;
    EXPECT_TRUE(manager.isEnabled());
    services.agentStatus = Status::RequiresApproval; // waiting for approval reads as off
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_EQ(services.agentReads, 2);
}

TEST_F(LaunchAtLoginManagerTest, WatchedTheStatusIsReadOnceAndAgainWhenTheFolderChanges) {
    platform::ManualFolderWatch& folder = watch();
    EXPECT_EQ(folder.watchedPath(), services.loginFolder);
    QSignalSpy changed(&manager, &LaunchAtLoginManager::enabledChanged);
    services.agentStatus = Status::Enabled;
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(manager.isEnabled());
    EXPECT_EQ(services.agentReads, 1);

    // Switched off in the desktop's settings: announced, and read from then on.
    services.agentStatus = Status::NotRegistered;
    ASSERT_TRUE(folder.signalChange());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(manager.isEnabled());
    // A change of some other entry: read, nothing announced.
    ASSERT_TRUE(folder.signalChange());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(services.agentReads, 3);

    // The toggle's own registration is read at once, before the folder says anything.
    manager.setEnabledByUser(true);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_TRUE(manager.isEnabled());
}

TEST_F(LaunchAtLoginManagerTest, AFolderThatCannotBeWatchedYetIsReadFreshAndWatchedOnceItCan) {
    auto owned = std::make_unique<platform::ManualFolderWatch>();
    platform::ManualFolderWatch& folder = *owned;
    folder.setUnwatchable(true); // not made yet: the first registration makes it
    manager.watchForChanges(std::move(owned));
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_EQ(services.agentReads, 2);

    folder.setUnwatchable(false);
    manager.setEnabled(true);
    EXPECT_TRUE(manager.isEnabled());
    EXPECT_TRUE(manager.isEnabled());
    EXPECT_EQ(services.agentReads, 3);
    EXPECT_EQ(folder.watchedPath(), services.loginFolder);
}

TEST_F(LaunchAtLoginManagerTest, WithoutAFolderToWatchReadsStayFresh) {
    services.loginFolder.clear();
    platform::ManualFolderWatch& folder = watch();
    EXPECT_TRUE(folder.watchedPath().isEmpty());
    manager.isEnabled();
    manager.isEnabled();
    EXPECT_EQ(services.agentReads, 2);
}

} // namespace
