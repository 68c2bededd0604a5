#include "Brenmoralix/shell/AppScene.h"
#include "Brenmoralix/shell/InstallationManager.h"
#include "Brenmoralix/shell/InstallationViewModel.h"
#include "Brenmoralix/shell/LaunchAtLoginManager.h"
#include "Brenmoralix/shell/XPCClient.h"
#include "tests/app/MachineAndService.h"
#include "tests/app/QuickViewSupport.h"
#include "tests/support/SignedBundle.h"
#include "tests/support/TestRoot.h"

#include "core/model/BatteryModel.h"
#include "core/services/BatteryHardwareService.h"
#include "platform/machine/MachineSystemInfo.h"
#include "platform/prefs/MemoryPreferences.h"
#include "platform/privacy/PrivacyAccess.h"
#include "platform/process/SystemProcessRunner.h"
#include "platform/process/SystemTools.h"
#include "platform/servicemanagement/ServiceManagerFactory.h"
#include "platform/workspace/Workspace.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtQml/QQmlExtensionPlugin>

#include <QFile>

#include <iostream>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(BrenmoralixPlugin)

// The first start of the application on a fresh machine, against the simulated Mac's service
// manager: nothing installed; the installation window's model installs the service; the owner of
// the machine approves it; the service starts as root, the client connects and the main window
// switches to the dashboard. On a second machine the administrator refuses: the window shows why
// and nothing is left half-installed.
//
// The test program runs the machine and answers the approval itself; the application's part runs
// in a copy of the program inside a bundle signed as the application that carries the service and
// its definition, as the installed application does.
namespace {

using testsupport::findItem;

using e2e::simctl;
using e2e::waitFor;

constexpr int kChildTimeoutMs = 150000;
// The application's account when the test runs as root: a user without privileges (nobody).
constexpr uid_t kUserId = 65534;
constexpr gid_t kGroupId = 65534;

bool runsFromBundle() {
    return testsupport::runsFromBundle();
}

QJsonObject launchdState() {
    const auto state = simctl({QStringLiteral("launchd")});
    return state ? QJsonDocument::fromJson(*state).object() : QJsonObject{};
}

QJsonArray jobs() {
    return launchdState().value(QStringLiteral("jobs")).toArray();
}

// What the machine and the jobs it started wrote on standard error.
std::string machineLog() {
    QFile file(QDir(qEnvironmentVariable("BRX_ROOT")).filePath(QStringLiteral("user/Logs/Brenmoralix/simmac.log")));
    return file.open(QIODevice::ReadOnly) ? file.readAll().right(6000).toStdString() : std::string("(no machine log)");
}

// The account a process runs as, from the kernel.
std::optional<uid_t> processUid(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Uid:"))
            return uid_t(line.mid(4).trimmed().split('\t').value(0).toUInt());
    }
    return std::nullopt;
}

class NoWorkspace final : public platform::workspace::Workspace {
public:
    bool openUrl(const QUrl&) override { return false; }
    bool openSettings(platform::workspace::SettingsPane) override { return false; }
};

// The application's side, as App.cpp puts it together: the real service manager of this build,
// the real tools, the installation window in the main window.
class Application {
public:
    Application()
        : services_(platform::servicemanagement::makeServiceManager(runner_, InstalledBundle::current().path)),
          launchAtLogin_(*services_, preferences_),
          installation_({platform::Scheduler::shared(), *services_, runner_, preferences_, privacy_, launchAtLogin_},
                        InstalledBundle::current()),
          scene_(preferences_, systemInfo_, installation_, [] {}), view_(installation_, workspace_) {}

    bool openMainWindow() {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        engine_.addImportPath(QStringLiteral("qrc:/"));
        engine_.setInitialProperties({{QStringLiteral("scene"), QVariant::fromValue(&scene_)},
                                      {QStringLiteral("installation"), QVariant::fromValue(&view_)}});
        engine_.load(QUrl(QStringLiteral("qrc:/Brenmoralix/frame/DashboardWindow.qml")));
        window_ =
            engine_.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine_.rootObjects().first());
        return window_ != nullptr;
    }

    bool showsInstallation() const { return findItem(window_->contentItem(), QStringLiteral("installationView")); }

    // The model connects to the service through its client, once there is one.
    void startModel() {
        model_ =
            std::make_unique<BatteryModel>(std::make_unique<XPCClient>(), std::make_unique<BatteryHardwareService>());
    }
    bool connected() const { return model_ && model_->service()->isDaemonConnected(); }

    InstallationManager& installation() { return installation_; }
    InstallationViewModel& view() { return view_; }
    platform::Preferences& preferences() { return preferences_; }

private:
    platform::SystemProcessRunner runner_;
    platform::MemoryPreferences preferences_;
    platform::privacy::GrantedPrivacyAccess privacy_;
    NoWorkspace workspace_;
    const platform::machine::MachineSystemInfo systemInfo_;
    std::unique_ptr<platform::servicemanagement::ServiceManager> services_;
    LaunchAtLoginManager launchAtLogin_;
    InstallationManager installation_;
    AppScene scene_;
    InstallationViewModel view_;
    QQmlApplicationEngine engine_;
    QQuickWindow* window_ = nullptr;
    std::unique_ptr<BatteryModel> model_;
};

class InstallationEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (runsFromBundle())
            return;
        root_ = std::make_unique<testsupport::TestRoot>();
        ASSERT_TRUE(machine_.startMachine(QStringLiteral("apple-silicon"), 60)) << "the simulated Mac did not start";
    }

    // Runs the current test in a signed copy of this program whose bundle carries the service, while
    // `whileRunning` acts for the machine's owner; reports the copy's outcome as this test's.
    void runAsApplication(const std::function<void()>& whileRunning) {
        const QString built = e2e::program(QStringLiteral("Brenmoralix.app/Contents"));
        QString error;
        const auto bundle = testsupport::makeSignedBundle(
            root_->path(), QCoreApplication::applicationFilePath(), QStringLiteral("Brenmoralix"),
            testsupport::applicationIdentifier(), &error,
            {{built + "/MacOS/BrenmoralixDaemon", "Contents/MacOS/BrenmoralixDaemon"},
             {built + "/MacOS/BrenmoralixDaemon.codesig", "Contents/MacOS/BrenmoralixDaemon.codesig"},
             {built + "/MacOS/BrenmoralixCodeCheck", "Contents/MacOS/BrenmoralixCodeCheck"},
             {built + "/Library/LaunchDaemons/app.brenmoralix.daemon.plist",
              "Contents/Library/LaunchDaemons/app.brenmoralix.daemon.plist"}});
        ASSERT_TRUE(bundle) << error.toStdString();
        const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        if (::geteuid() == 0) {
            // The service runs as root, the application as the user at the console, who may reach
            // the test's folder and write only its own part of it.
            ASSERT_TRUE(simctl({QStringLiteral("console-user"), QStringLiteral("nobody")}));
            const QString user = root_->path() + QStringLiteral("/user");
            ASSERT_TRUE(QDir().mkpath(user));
            ASSERT_EQ(::chmod(QFile::encodeName(root_->path()).constData(), 0755), 0);
            ASSERT_EQ(::chown(QFile::encodeName(user).constData(), kUserId, kGroupId), 0);
            // The build folder may lie inside a folder only its owner can enter (a checkout under
            // /root, a private temporary folder): the machine's tools that the application runs are
            // copied into the machine's own root, which that user can reach.
            ASSERT_NO_FATAL_FAILURE(copyMachineTools());
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("HOME"), user);
            environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
            child.setProcessEnvironment(environment);
            child.setChildProcessModifier([] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(kGroupId) != 0 || ::setuid(kUserId) != 0)
                    ::_exit(127);
            });
        }
        child.start(bundle->executablePath,
                    {QStringLiteral("--gtest_filter=%1.%2")
                         .arg(QString::fromUtf8(test.test_suite_name()), QString::fromUtf8(test.name()))});
        ASSERT_TRUE(child.waitForStarted(10000));
        const bool finished = waitFor(
            [&] {
                whileRunning();
                return child.state() == QProcess::NotRunning;
            },
            kChildTimeoutMs);
        if (!finished) {
            child.kill();
            child.waitForFinished(5000);
        }
        const QString output = QString::fromUtf8(child.readAll());
        std::cout << output.toStdString() << std::flush;
        ASSERT_TRUE(finished) << "the application's run did not finish in time";
        ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << "the application's run crashed";
        ASSERT_EQ(child.exitCode(), 0) << "the application's run failed (its output is above)\n"
                                       << e2e::serviceLog() << machineLog();
        EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << "the application's run ran no test";
    }

    // The stand-ins of the machine's command-line tools, where a user other than the build's owner
    // may run them.
    void copyMachineTools() {
        const QString tools = platform::simulatedToolsDir();
        ASSERT_TRUE(QDir().mkpath(tools));
        const QDir built(QStringLiteral(BRX_STANDIN_BIN_DIR));
        const QStringList names = built.entryList(QDir::Files | QDir::Executable);
        ASSERT_FALSE(names.isEmpty()) << "no stand-ins in " << built.path().toStdString();
        for (const char* folder : {"system", "system/usr", "system/usr/bin"})
            ASSERT_EQ(::chmod(QFile::encodeName(root_->filePath(QString::fromLatin1(folder))).constData(), 0755), 0);
        for (const QString& name : names) {
            const QString copy = tools + QLatin1Char('/') + name;
            QFile::remove(copy);
            ASSERT_TRUE(QFile::copy(built.filePath(name), copy)) << name.toStdString();
            ASSERT_EQ(::chmod(QFile::encodeName(copy).constData(), 0755), 0);
        }
    }

    std::unique_ptr<testsupport::TestRoot> root_;
    e2e::MachineAndService machine_;
};

TEST_F(InstallationEndToEndTest, AFreshMachineInstallsTheServiceWithTheOwnersApprovalAndSwitchesToTheDashboard) {
    if (!runsFromBundle()) {
        ASSERT_TRUE(simctl({QStringLiteral("launchd"), QStringLiteral("approval"), QStringLiteral("ask")}));
        // The owner approves what waits for approval, as System Settings would.
        int approvals = 0;
        runAsApplication([&] {
            for (const QJsonValue& job : jobs()) {
                if (!job[QStringLiteral("approved")].toBool() &&
                    simctl({QStringLiteral("launchd"), QStringLiteral("approve"),
                            job[QStringLiteral("label")].toString()}))
                    ++approvals;
            }
        });
        EXPECT_EQ(approvals, 1);
        const QJsonArray installed = jobs();
        ASSERT_EQ(installed.size(), 1);
        EXPECT_TRUE(installed[0][QStringLiteral("approved")].toBool());
        const qint64 pid = qint64(installed[0][QStringLiteral("pid")].toDouble());
        ASSERT_GT(pid, 0) << "the service is not running";
        if (::geteuid() == 0) {
            EXPECT_EQ(processUid(pid), uid_t(0)) << "the service runs as root";
        }
        return;
    }
    Application app;
    EXPECT_FALSE(app.installation().isInstallationCompleted()) << "nothing is installed on a fresh machine";
    app.startModel();
    ASSERT_TRUE(app.openMainWindow());
    EXPECT_TRUE(app.showsInstallation());
    // The window starts the installation as it appears; Install while it runs changes nothing. The
    // run then waits for the owner's approval (the test program gives it).
    app.view().install();
    ASSERT_TRUE(waitFor([&] { return app.installation().isInstallationCompleted(); }, 60000))
        << app.installation().installationErrorText().toStdString() << "\n"
        << e2e::serviceLog();
    EXPECT_FALSE(app.showsInstallation()) << "the main window still shows the installation";
    EXPECT_TRUE(waitFor([&] { return app.connected(); }, 60000)) << "the client never reached the service\n"
                                                                 << e2e::serviceLog();
    EXPECT_TRUE(app.preferences().stringValue(QString(InstallationManager::kRegisteredVersionKey)).has_value());
    if (::getuid() != 0) {
        EXPECT_EQ(::getuid(), kUserId) << "the application runs as the unprivileged user";
    }
}

TEST_F(InstallationEndToEndTest, WhenTheAdministratorRefusesTheWindowSaysSoAndNothingIsHalfInstalled) {
    if (!runsFromBundle()) {
        ASSERT_TRUE(simctl({QStringLiteral("launchd"), QStringLiteral("approval"), QStringLiteral("deny")}));
        runAsApplication([] {});
        EXPECT_TRUE(jobs().isEmpty()) << "a registration was left behind";
        return;
    }
    Application app;
    ASSERT_TRUE(app.openMainWindow());
    ASSERT_TRUE(waitFor([&] { return app.view().hasError(); }, 30000));
    EXPECT_EQ(app.view().errorText(),
              QStringLiteral("Authorization denied. Admin privileges are required to install the Brenmoralix daemon."));
    EXPECT_EQ(app.view().step(), InstallationViewModel::Step::Setup);
    EXPECT_FALSE(app.installation().isInstallationCompleted());
    EXPECT_TRUE(app.showsInstallation());
    EXPECT_FALSE(app.preferences().value(QString(InstallationManager::kRegisteredVersionKey)));
}

} // namespace
