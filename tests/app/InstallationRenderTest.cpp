#include "Brenmoralix/frame/Theme.h"
#include "Brenmoralix/shell/InstallationManager.h"
#include "Brenmoralix/shell/InstallationViewModel.h"
#include "Brenmoralix/shell/LaunchAtLoginManager.h"
#include "tests/app/QuickViewSupport.h"
#include "tests/app/ScriptedServiceManager.h"

#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"
#include "platform/privacy/PrivacyAccess.h"
#include "platform/workspace/Workspace.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSGRendererInterface>

namespace sm = platform::servicemanagement;
using Status = sm::ServiceStatus;

namespace {

using testsupport::artifactsDir;
using testsupport::findItem;

class Privacy final : public platform::privacy::PrivacyAccess {
public:
    bool fullDiskAccessGranted() const override { return granted; }
    void openFullDiskAccessSettings() override {}
    bool granted = true;
};

class NoWorkspace final : public platform::workspace::Workspace {
public:
    bool openUrl(const QUrl&) override { return false; }
    bool openSettings(platform::workspace::SettingsPane) override { return false; }
};

// The installation window at each of its steps, in light and dark, saved as images.
class InstallationRenderTest : public ::testing::TestWithParam<ThemeMode> {
protected:
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void SetUp() override { KXTheme::instance().setThemeMode(GetParam()); }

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
        view->setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(viewModel.get())}});
        view->setSource(QUrl(QStringLiteral("qrc:/Brenmoralix/shell/InstallationView.qml")));
        ASSERT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
    }

    // Renders the view and checks that the named step is the one on show, inside the window.
    void expectStep(const char* stepName, const QString& imageName) {
        for (int frame = 0; frame < 10; ++frame)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        const QImage image = view->grabWindow();
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size() / image.devicePixelRatio(), QSize(600, 500));
        const QString theme = GetParam() == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
        EXPECT_TRUE(image.save(artifactsDir() + QStringLiteral("/installation-%1-%2.png").arg(imageName, theme)));
        for (const char* other : {"fullDiskAccessStep", "approvalStep", "progressStep", "setupStep"}) {
            QQuickItem* item = findItem(view->rootObject(), QString::fromLatin1(other));
            EXPECT_EQ(item != nullptr, std::string(other) == stepName) << other;
        }
        QQuickItem* step = findItem(view->rootObject(), QString::fromLatin1(stepName));
        ASSERT_NE(step, nullptr);
        const QRectF rect = step->mapRectToScene(QRectF(0, 0, step->width(), step->height()));
        EXPECT_GE(rect.top(), 0) << stepName;
        EXPECT_LE(rect.bottom(), 500.5) << stepName << " runs past the window";
    }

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

    clock.runUntilIdle();
    expectStep("approvalStep", QStringLiteral("approval"));
    EXPECT_FALSE(findItem(view->rootObject(), QStringLiteral("checkAgain"))->isVisible());

    clock.advance(platform::seconds(40));
    ASSERT_TRUE(viewModel->canCheckAgain());
    expectStep("approvalStep", QStringLiteral("approval-timeout"));
    EXPECT_TRUE(findItem(view->rootObject(), QStringLiteral("checkAgain"))->isVisible());
    EXPECT_EQ(services.count("register daemon"), 1) << "the view started one run";
}

TEST_P(InstallationRenderTest, AFailedRunShowsItsErrorWithRetry) {
    services.daemonRegisterResults = {ScriptedServiceManager::error(sm::errorDomain::serviceManagement, 4)};
    makeManager();
    show();
    clock.runUntilIdle();
    expectStep("setupStep", QStringLiteral("setup-error"));
    EXPECT_TRUE(findItem(view->rootObject(), QStringLiteral("retryInstallation"))->isVisible());
}

TEST_P(InstallationRenderTest, TheSetupStepWithItsSecurityNotes) {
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

    privacy.granted = true;
    clock.advance(platform::seconds(2));
    clock.runUntilIdle();
    EXPECT_FALSE(manager->isPollingFDA());
    EXPECT_EQ(services.count("register daemon"), 1);
}

INSTANTIATE_TEST_SUITE_P(Themes, InstallationRenderTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return info.param == ThemeMode::dark ? "Dark" : "Light"; });

} // namespace
