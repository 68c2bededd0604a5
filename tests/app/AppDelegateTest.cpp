/*
 * Runs the application's launch sequence against scripted services, in-memory preferences and a
 * hand-driven clock, then checks what it registers, logs and opens. Each launch builds the login,
 * installation, single-instance and delegate objects anew over fakes that the fixture keeps, so
 * stored state carries over from one launch to the next. A test scripts the fakes, launches, and
 * reads back the recorded calls. To play a restart, it destroys the delegate and then the instance
 * before launching again; if both stay alive, the next launch plays a second copy.
 */
#include "Brenmoralix/shell/AppDelegate.h"
#include "Brenmoralix/shell/InstallationManager.h"
#include "Brenmoralix/shell/LaunchAtLoginManager.h"
#include "tests/app/ScriptedServiceManager.h"

#include "platform/clock/ManualScheduler.h"
#include "platform/instance/SingleInstance.h"
#include "platform/notifications/RecordingNotificationCenter.h"
#include "platform/prefs/MemoryPreferences.h"
#include "platform/privacy/PrivacyAccess.h"
#include "platform/workspace/Workspace.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

namespace sm = platform::servicemanagement;
namespace notifications = platform::notifications;
using Status = sm::ServiceStatus;

namespace {

class RecordingWorkspace final : public platform::workspace::Workspace {
public:
    // Reports success without opening anything, so a test reads from opened whether an address got
    // through.
    bool openUrl(const QUrl& url) override {
        opened << url;
        return true;
    }
    bool openSettings(platform::workspace::SettingsPane) override { return false; }
    QList<QUrl> opened;
};

class CountingUpdates final : public UpdateCheckHook {
public:
    void checkIfNeeded() override { ++checks; }
    // Compares the whole host, so updates.brenmoralix.app.evil.example does not match although it
    // begins with the right name. The scheme plays no part here: an http address on this host
    // passes, and the refusal that the cases below expect has to come from elsewhere.
    bool isTrustedDownload(const QUrl& url) const override { return url.host() == "updates.brenmoralix.app"; }
    int checks = 0;
};

class AppDelegateTest : public ::testing::Test {
protected:
    // One launch of the application against the same stored state.
    bool launch() {
        // Built first, because the installation manager and the delegate below are both handed
        // this object.
        launchAtLogin =
            std::make_unique<LaunchAtLoginManager>(services, preferences, [this](const QString& l) { lines << l; });
        installation = std::make_unique<InstallationManager>(
            InstallationManager::Collaborators{clock, services, runner, preferences, privacy, *launchAtLogin},
            InstalledBundle{"/Applications/Brenmoralix.app", "2.0"}, [this](const QString& l) { lines << l; });
        // The identifier and directory are the same at every launch, which is how a later copy can
        // find one that is still alive.
        instance = std::make_unique<platform::SingleInstance>("app.brenmoralix.ostrelle", dir.path());
        delegate =
            std::make_unique<AppDelegate>(AppDelegate::Collaborators{center, services, preferences, *instance,
                                                                     workspace, *installation, *launchAtLogin, updates},
                                          [this](const QString& l) { lines << l; });
        // Drops process requests from earlier launches and from the construction above, so that
        // only those of the coming launch are counted.
        runner.clearRequests();
        const bool first = delegate->applicationDidFinishLaunching();
        // Runs the work the launch put on the clock, so a test sees the settled state as soon as
        // launch() returns.
        clock.runUntilIdle();
        return first;
    }

    // Posts a notice and answers it under the same identifier. Without an address the downloadURL
    // key is left out altogether, which is a different input from an empty string.
    void respond(const QString& action, const std::optional<QString>& downloadUrl) {
        notifications::Request request{"notice", {}, std::nullopt};
        if (downloadUrl)
            request.content.userInfo.insert("downloadURL", *downloadUrl);
        center.add(request, {});
        center.respond("notice", action);
    }

    QTemporaryDir dir;
    platform::ManualScheduler clock;
    ScriptedServiceManager services;
    platform::FakeProcessRunner runner;
    ScriptedLaunchctl launchctl{runner};
    platform::MemoryPreferences preferences;
    platform::privacy::GrantedPrivacyAccess privacy;
    notifications::RecordingNotificationCenter center;
    RecordingWorkspace workspace;
    CountingUpdates updates;
    // The three logging objects share this list and launch() does not clear it, so it spans all
    // launches of a test.
    QStringList lines;
    // These four stand after the fakes, in order of dependency. Members are destroyed in reverse,
    // so the delegate goes first and the fakes outlast everything built on them.
    std::unique_ptr<LaunchAtLoginManager> launchAtLogin;
    std::unique_ptr<InstallationManager> installation;
    std::unique_ptr<platform::SingleInstance> instance;
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(AppDelegateTest, TheFirstLaunchSetsUpNoticesChecksTheServiceAndUpdatesAndRegistersTheLoginAgent) {
    services.daemonStatuses = {Status::Enabled};
    launchctl.listings = {ScriptedLaunchctl::running()};
    // Equals the version launch() gives the bundle, so the service is already recorded for the
    // running version.
    preferences.setString(QString(InstallationManager::kRegisteredVersionKey), "2.0");
    ASSERT_TRUE(launch());

    const QList<notifications::Category> categories = center.categories();
    // Stops the test here if the size is wrong, since first() and last() below need a filled list.
    // Those two also pin the order of the categories.
    ASSERT_EQ(categories.size(), 6);
    EXPECT_EQ(categories.first().identifier, "app.brenmoralix.notification.battery_alert");
    EXPECT_EQ(categories.last().identifier, "app.brenmoralix.notification.weekly_report");
    for (const notifications::Category& category : categories) {
        ASSERT_EQ(category.actions.size(), 1);
        EXPECT_EQ(category.actions.first().identifier, "DISMISS_ACTION");
        EXPECT_EQ(category.actions.first().title, "Dismiss");
    }
    EXPECT_EQ(center.authorizationRequests(), 1);
    EXPECT_EQ(launchctl.count("list"), 1) << "the launch check of the service";
    EXPECT_EQ(updates.checks, 1);
    // Never registered as an older login item: the move counts as done and the agent is registered.
    EXPECT_EQ(services.count("unregister mainApp"), 0);
    EXPECT_EQ(services.count("register agent"), 1);
    EXPECT_EQ(preferences.boolValue(QString(AppDelegate::kMigrationKey)), true);
}

TEST_F(AppDelegateTest, AnOlderLoginItemIsMovedOnceAndAFailedMoveIsRetriedAtTheNextLaunch) {
    // An enabled main-app item stands for the older login entry, and the scripted error makes its
    // removal fail.
    services.mainAppStatus = Status::Enabled;
    services.loginItemError = ScriptedServiceManager::error(sm::errorDomain::serviceManagement, 2, "refused");
    ASSERT_TRUE(launch());
    EXPECT_TRUE(lines.contains("[Brenmoralix Migration] unregister failed: refused. Will retry next launch."));
    EXPECT_FALSE(preferences.boolValue(QString(AppDelegate::kMigrationKey)));

    services.loginItemError.reset();
    services.calls.clear();
    // The delegate is built on the instance, so it goes first. The instance has to go too, or the
    // next launch would find a copy already running.
    delegate.reset();
    instance.reset();
    ASSERT_TRUE(launch());
    // The list comparison also checks the order: the old item is removed before the agent is
    // registered.
    EXPECT_EQ(services.calls, (QStringList{"unregister mainApp", "register agent"}));
    EXPECT_EQ(preferences.boolValue(QString(AppDelegate::kMigrationKey)), true);

    // The desktop switched the entry off, or it was deleted: that is the user's choice now.
    services.calls.clear();
    // The move is already recorded as done, so a missing agent must lead neither to another move
    // nor to a new registration.
    services.agentStatus = Status::NotRegistered;
    delegate.reset();
    instance.reset();
    ASSERT_TRUE(launch());
    EXPECT_TRUE(services.calls.isEmpty()) << services.calls.join(", ").toStdString();
}

// Only a fresh installation writes the login entry unasked; an installation whose entry the desktop
// switched off, hid or deleted keeps it so at every launch, also one from before the application
// kept a record of its writes.
TEST_F(AppDelegateTest, TheDesktopsOffForLaunchAtLoginIsKept) {
    ASSERT_TRUE(launch());
    EXPECT_EQ(services.count("register agent"), 1) << "a fresh installation";
    EXPECT_EQ(preferences.boolValue(QString(LaunchAtLoginManager::kEntryWrittenKey)), true);

    // The second pass removes the record of the written entry but keeps the other preferences from
    // the first launch, which is what tells it apart from a fresh installation.
    for (const bool recorded : {true, false}) {
        if (!recorded)
            preferences.remove(QString(LaunchAtLoginManager::kEntryWrittenKey));
        services.calls.clear();
        services.agentStatus = Status::NotRegistered;
        delegate.reset();
        instance.reset();
        ASSERT_TRUE(launch());
        EXPECT_EQ(services.count("register agent"), 0) << (recorded ? "recorded" : "an older installation");
    }
}

TEST_F(AppDelegateTest, TheUsersOffForLaunchAtLoginIsKept) {
    // With the move marked as done, the stored choice of false is what has to hold the
    // registration back.
    preferences.setBool(QString(AppDelegate::kMigrationKey), true);
    preferences.setBool(QString(LaunchAtLoginManager::kUserChoiceKey), false);
    ASSERT_TRUE(launch());
    EXPECT_EQ(services.count("register agent"), 0);
}

TEST_F(AppDelegateTest, ASecondCopyBringsTheFirstForwardAndTouchesNothingElse) {
    ASSERT_TRUE(launch());
    bool broughtForward = false;
    QObject::connect(delegate.get(), &AppDelegate::activationRequested, [&] { broughtForward = true; });
    // Moving the pointers keeps the first copy alive while launch() fills the emptied members. The
    // objects keep their addresses, so the connection made above still holds.
    const auto firstInstance = std::move(instance);
    const auto firstDelegate = std::move(delegate);
    services.calls.clear();
    updates.checks = 0;

    EXPECT_FALSE(launch());
    EXPECT_EQ(launchctl.count("list"), 0);
    EXPECT_EQ(updates.checks, 0);
    EXPECT_TRUE(services.calls.isEmpty());
    // The first copy hears of the second through the event loop, so events are pumped until the
    // signal comes. The limit is 50 rounds of at most 20 ms, about one second.
    for (int i = 0; i < 50 && !broughtForward; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(broughtForward);
}

TEST_F(AppDelegateTest, ANoticeOpensOnlyAnHttpsAddressOnTheUpdateHostAndDismissRemovesIt) {
    ASSERT_TRUE(launch());
    struct Case {
        std::optional<QString> url;
        bool opened;
    };
    // Scheme and host must both fit. The uppercase HTTPS row has the right host and is still
    // refused, so the scheme is matched by case.
    const Case cases[] = {
        {"https://updates.brenmoralix.app/download/2.1", true},
        {"http://updates.brenmoralix.app/download/2.1", false},
        {"HTTPS://updates.brenmoralix.app/download/2.1", false},
        {"https://elsewhere.example/download", false},
        {"https://updates.brenmoralix.app.evil.example/x", false},
        {"not an address", false},
        {std::nullopt, false},
    };
    for (const Case& c : cases) {
        // Emptied for each case, or an address opened earlier would make a later refusal look like
        // an opening.
        workspace.opened.clear();
        respond(notifications::defaultActionIdentifier, c.url);
        EXPECT_EQ(!workspace.opened.isEmpty(), c.opened) << c.url.value_or("(none)").toStdString();
    }
    respond("DISMISS_ACTION", std::nullopt);
    // Exactly one removal is expected, so the default responses in the loop above must not have
    // removed their notices.
    EXPECT_EQ(center.removedDeliveredIdentifiers(), QStringList{"notice"});
}

} // namespace
