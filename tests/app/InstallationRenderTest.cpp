/*
 * Draws the installation window in light and dark, saves each picture and checks which step is on
 * show, then does the same for the main window with its launch sheets. Each test scripts the
 * answers of the fake services, builds the manager and the view model, loads the QML and then
 * moves a manual clock, which carries the installation forward. The manager works on the fixture's
 * own fakes, so a change to one of them during a test is seen by the flow already running. Qt's
 * own work, such as loading and opening a sheet, runs on the event loop instead and is waited for
 * separately.
 */
#include "Brenmoralix/frame/Theme.h"
#include "Brenmoralix/shell/AppScene.h"
#include "Brenmoralix/shell/InstallationManager.h"
#include "Brenmoralix/shell/InstallationViewModel.h"
#include "Brenmoralix/shell/LaunchAtLoginManager.h"
#include "tests/app/QuickViewSupport.h"
#include "tests/app/ScriptedServiceManager.h"

#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"
#include "platform/privacy/PrivacyAccess.h"
#include "platform/sysinfo/ProfileSystemInfo.h"
#include "platform/workspace/Workspace.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QTest>

namespace sm = platform::servicemanagement;
using Status = sm::ServiceStatus;

namespace {

using testsupport::artifactsDir;
using testsupport::findItem;

// The answer is a plain field, so a test can turn the permission on while the manager is already
// polling for it.
class Privacy final : public platform::privacy::PrivacyAccess {
public:
    bool fullDiskAccessGranted() const override { return granted; }
    void openFullDiskAccessSettings() override {}
    bool granted = true;
};

// Reports failure for both kinds of request, so a test never opens a browser or a settings page on
// the machine it runs on.
class NoWorkspace final : public platform::workspace::Workspace {
public:
    bool openUrl(const QUrl&) override { return false; }
    bool openSettings(platform::workspace::SettingsPane) override { return false; }
};

// The installation window at each of its steps, in light and dark, saved as images.
class InstallationRenderTest : public ::testing::TestWithParam<ThemeMode> {
protected:
    // Qt takes the graphics API only before the first Quick window starts drawing, so it is set
    // once for the suite. The software renderer lets the windows be grabbed without a GPU.
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    // The theme is one object for the whole process and keeps the last test's value, so it is set
    // again before each test builds its view.
    void SetUp() override { KXTheme::instance().setThemeMode(GetParam()); }

    // Kept out of SetUp so that a test can script the fakes first. The order within matters too:
    // the view model is built on the manager, and show() hands the view model to the view.
    void makeManager() {
        manager = std::make_unique<InstallationManager>(
            InstallationManager::Collaborators{clock, services, runner, preferences, privacy, launchAtLogin},
            InstalledBundle{QStringLiteral("/Applications/Brenmoralix.app"), QStringLiteral("2.0")},
            [](const QString&) {});
        viewModel = std::make_unique<InstallationViewModel>(*manager, workspace);
    }

    void show() {
        view = std::make_unique<QQuickView>();
        view->engine()->addImportPath(QStringLiteral("qrc:/"));
        // Has to come before setSource, which creates the root object: the model is then there
        // when the bindings first run.
        view->setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(viewModel.get())}});
        view->setSource(QUrl(QStringLiteral("qrc:/Brenmoralix/shell/InstallationView.qml")));
        // A fatal assertion in a helper ends only the helper, and the calling test goes on. The
        // first QML error is printed because the status alone does not say what failed to load.
        ASSERT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
    }

    // Renders the view and checks that the named step is the one on show, inside the window.
    void expectStep(const char* stepName, const QString& imageName) {
        // Gives bindings and loaders time to settle before the picture is taken. Each pass handles
        // events for about 10 ms at most, so the loop costs roughly a tenth of a second.
        for (int frame = 0; frame < 10; ++frame)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        const QImage image = view->grabWindow();
        ASSERT_FALSE(image.isNull());
        // The image is in device pixels: at a ratio of 2 it measures 1200 by 1000, which divides
        // back to 600 by 500.
        EXPECT_EQ(image.size() / image.devicePixelRatio(), QSize(600, 500));
        const QString theme = GetParam() == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
        EXPECT_TRUE(image.save(artifactsDir() + QStringLiteral("/installation-%1-%2.png").arg(imageName, theme)));
        // Looks up all four steps: the named one must exist and the other three must be absent
        // from the item tree, not just hidden. A new step has to be added to this list, or its
        // presence beside another goes unnoticed.
        for (const char* other : {"fullDiskAccessStep", "approvalStep", "progressStep", "setupStep"}) {
            QQuickItem* item = findItem(view->rootObject(), QString::fromLatin1(other));
            EXPECT_EQ(item != nullptr, std::string(other) == stepName) << other;
        }
        QQuickItem* step = findItem(view->rootObject(), QString::fromLatin1(stepName));
        ASSERT_NE(step, nullptr);
        // Scene coordinates are needed because the step's own position is relative to its parent.
        // The half pixel allowed at the bottom is for fractional layout: 500.4 passes, 501 fails.
        const QRectF rect = step->mapRectToScene(QRectF(0, 0, step->width(), step->height()));
        EXPECT_GE(rect.top(), 0) << stepName;
        EXPECT_LE(rect.bottom(), 500.5) << stepName << " runs past the window";
    }

    // The order of these members counts. The launchctl script needs the runner, and the login
    // manager needs the services and preferences. Destruction goes the other way, so the view goes
    // before its model, the model before the manager, and the manager before the fakes it uses.
    platform::ManualScheduler clock;
    ScriptedServiceManager services;
    platform::FakeProcessRunner runner;
    ScriptedLaunchctl launchctl{runner};
    platform::MemoryPreferences preferences;
    Privacy privacy;
    NoWorkspace workspace;
    LaunchAtLoginManager launchAtLogin{services, preferences, [](const QString&) {}};
    std::unique_ptr<InstallationManager> manager;
    std::unique_ptr<InstallationViewModel> viewModel;
    std::unique_ptr<QQuickView> view;
};

TEST_P(InstallationRenderTest, AFirstInstallationStartsByItselfThenWaitsForApprovalThenGivesUp) {
    services.daemonStatuses = {Status::NotRegistered, Status::NotRegistered, Status::NotRegistered,
                               Status::RequiresApproval};
    makeManager();
    show(); // the view starts the installation by itself
    EXPECT_TRUE(manager->isInstalling());
    expectStep("progressStep", QStringLiteral("progress"));

    // Runs the work that is due without reaching the end of the wait for approval, which is why
    // the button to check again is still hidden below.
    clock.runUntilIdle();
    expectStep("approvalStep", QStringLiteral("approval"));
    EXPECT_FALSE(findItem(view->rootObject(), QStringLiteral("checkAgain"))->isVisible());
    // This desktop has no page for it: no button that would open nothing.
    EXPECT_FALSE(findItem(view->rootObject(), QStringLiteral("openSystemSettings"))->isVisible());

    // Long enough for the wait to end. The step stays the same and only gains its button.
    clock.advance(platform::seconds(40));
    ASSERT_TRUE(viewModel->canCheckAgain());
    expectStep("approvalStep", QStringLiteral("approval-timeout"));
    EXPECT_TRUE(findItem(view->rootObject(), QStringLiteral("checkAgain"))->isVisible());
    EXPECT_EQ(services.count("register daemon"), 1) << "the view started one run";
}

TEST_P(InstallationRenderTest, AFailedRunShowsItsErrorWithRetry) {
    // Only the registration is made to fail. The run then ends in the setup step with a retry
    // button, where the next test shows the same step without one.
    services.daemonRegisterResults = {ScriptedServiceManager::error(sm::errorDomain::serviceManagement, 4)};
    makeManager();
    show();
    clock.runUntilIdle();
    expectStep("setupStep", QStringLiteral("setup-error"));
    EXPECT_TRUE(findItem(view->rootObject(), QStringLiteral("retryInstallation"))->isVisible());
}

TEST_P(InstallationRenderTest, TheSetupStepWithItsSecurityNotes) {
    // The service already counts as enabled, so opening the view must not start a run: the step is
    // there before the clock moves, and no registration is counted.
    services.daemonStatuses = {Status::Enabled};
    makeManager();
    show();
    expectStep("setupStep", QStringLiteral("setup"));
    EXPECT_FALSE(findItem(view->rootObject(), QStringLiteral("retryInstallation"))->isVisible());
    EXPECT_EQ(services.count("register daemon"), 0);
}

TEST_P(InstallationRenderTest, WhereFullDiskAccessIsMissingItsStepComesFirstAndTheGrantStartsTheInstallation) {
    privacy.granted = false;
    services.daemonStatuses = {Status::NotRegistered, Status::NotRegistered, Status::NotRegistered,
                               Status::RequiresApproval};
    makeManager();
    show();
    EXPECT_TRUE(manager->isPollingFDA());
    expectStep("fullDiskAccessStep", QStringLiteral("full-disk-access"));
    EXPECT_EQ(services.count("register daemon"), 0);

    // Changing the field tells nobody. The manager finds the grant at its next poll, which falls
    // due within the two seconds, and runUntilIdle carries on the installation that this starts.
    privacy.granted = true;
    clock.advance(platform::seconds(2));
    clock.runUntilIdle();
    EXPECT_FALSE(manager->isPollingFDA());
    EXPECT_EQ(services.count("register daemon"), 1);
}

// The main window as a new user meets it: the installation steps with the launch sheets held back
// (over them a sheet would hide the step the user is in), then, once the service is installed, the
// dashboard with the first sheet, modal and within the window: clicks and Tab stay on it, and
// Escape closes it, and the next one after it.
TEST_P(InstallationRenderTest, TheLaunchSheetsWaitForTheInstallationThenComeModalOverTheWindow) {
    // Unlike the first test, the script goes on past the approval to Enabled, so the manager can
    // finish instead of giving up.
    services.daemonStatuses = {Status::NotRegistered,    Status::NotRegistered,    Status::NotRegistered,
                               Status::RequiresApproval, Status::RequiresApproval, Status::Enabled};
    // What verification finds as it repeats: not loaded, then loaded without a process, then
    // running. Only the last lets the installation count as completed.
    launchctl.listings = {ScriptedLaunchctl::notLoaded(), ScriptedLaunchctl::loadedWithoutPid(),
                          ScriptedLaunchctl::running()};
    makeManager();
    platform::MachineProfile macOS264;
    macOS264.operatingSystemVersion = {26, 4, 0};
    const platform::ProfileSystemInfo systemInfo{macOS264};
    AppScene scene(preferences, systemInfo, *manager);

    // Declared after the scene and before the window, so that at the end the window goes first,
    // then the engine, then the scene that the bindings refer to.
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Brenmoralix/frame/DashboardWindow.qml")));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.createWithInitialProperties(
        {{QStringLiteral("scene"), QVariant::fromValue(&scene)},
         {QStringLiteral("installation"), QVariant::fromValue(viewModel.get())}})));
    ASSERT_NE(window, nullptr) << component.errorString().toStdString();
    window->show();
    clock.runUntilIdle();
    testsupport::settle();
    const QString theme = GetParam() == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
    const auto save = [&](const QString& what) {
        const QImage image = window->grabWindow();
        ASSERT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(artifactsDir() + QStringLiteral("/main-window-%1-%2.png").arg(what, theme)));
    };

    // A popup is not an item, so it is searched for among the window's child objects. The same
    // object shows both sheets, and its contentItem is what findItem can search.
    QObject* sheet = window->findChild<QObject*>(QStringLiteral("launchSheet"));
    ASSERT_NE(sheet, nullptr);
    ASSERT_NE(findItem(window->contentItem(), QStringLiteral("approvalStep")), nullptr);
    EXPECT_FALSE(sheet->property("opened").toBool()) << "a sheet over the installation steps";
    save(QStringLiteral("installing"));

    clock.advance(platform::seconds(2));
    clock.advance(platform::seconds(2)); // approved: verification runs, one second apart
    clock.advance(platform::seconds(3));
    ASSERT_TRUE(manager->isInstallationCompleted());
    testsupport::settle();
    // The sheet opens on Qt's event loop in real time, which the manual clock does not drive.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->property("opened").toBool(); }, 5000));
    testsupport::settle();
    auto* content = sheet->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(content, nullptr);
    QQuickItem* button = findItem(content, QStringLiteral("bannerButton"));
    ASSERT_NE(button, nullptr);
    const QRectF sheetRect = testsupport::sceneRect(content);
    EXPECT_GE(sheetRect.top(), 0);
    EXPECT_LE(sheetRect.bottom(), window->height());
    EXPECT_LE(testsupport::sceneRect(button).bottom(), window->height()) << "the sheet's button is cut off";
    save(QStringLiteral("launch-sheet"));

    // Modal: Tab stays on the sheet, and a click beside it reaches nothing and closes nothing.
    for (int step = 0; step < 8; ++step) {
        testsupport::pressTab(*window);
        QQuickItem* focused = window->activeFocusItem();
        // Focus on the content item itself counts as well, and needs its own comparison because
        // isAncestorOf is false for an item and itself.
        EXPECT_TRUE(focused && (focused == content || content->isAncestorOf(focused)))
            << "Tab left the sheet for " << (focused ? testsupport::describe(focused).toStdString() : "nothing");
    }
    testsupport::click(*window, QPointF(20, window->height() - 20));
    EXPECT_TRUE(sheet->property("opened").toBool());
    EXPECT_TRUE(scene.showMacOS264Banner());

    // Through the platform's key path, where the popup's Escape is matched.
    const auto pressEscape = [&] {
        testsupport::keyClick(*window, Qt::Key_Escape);
        testsupport::settle();
    };
    // Qt matches shortcuts only in an active window, so the first Escape has to wait for the
    // activation.
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    pressEscape(); // the comparison sheet, as its button does: seen for good
    EXPECT_FALSE(scene.showMacOS264Banner());
    // The value is an optional: true here means the dismissal was written, while std::nullopt for
    // the tip below means nothing was written.
    EXPECT_EQ(preferences.boolValue(QString(AppScene::kHasSeenBannerKey)), true);
    EXPECT_TRUE(scene.showSystemLimitTip());
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->property("opened").toBool(); }, 5000)) << "the tip never came";
    pressEscape(); // the tip, as "Skip" does: back at the next launch
    EXPECT_FALSE(scene.showSystemLimitTip());
    EXPECT_EQ(preferences.boolValue(QString(AppScene::kShowTipAtLaunchKey)), std::nullopt);
    // Waits for visible and not for opened, because opened already turns false when the closing
    // transition begins.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sheet->property("visible").toBool(); }, 5000));
}

// Runs each test once per theme. The function turns the parameter into the suffix Light or Dark,
// so a failing test names its theme instead of an index.
INSTANTIATE_TEST_SUITE_P(Themes, InstallationRenderTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return info.param == ThemeMode::dark ? "Dark" : "Light"; });

} // namespace
