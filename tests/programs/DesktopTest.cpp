#include "tests/app/MachineAndService.h"
#include "tests/support/TestIdentityProvider.h"
#include "tests/support/TestRoot.h"
#include "tools/harness/DashboardOnScreen.h"
#include "tools/harness/DesktopSession.h"
#include "tools/harness/EventLoopWait.h"

#include "core/model/ChargeScheduleManager.h"
#include "core/services/KeychainHelper.h"
#include "core/sync/AccountSettings.h"
#include "core/sync/AppleAuthManager.h"
#include "platform/keychain/FileKeychain.h"
#include "platform/paths/Paths.h"
#include "platform/prefs/FilePreferences.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <utility>

// The real application on a desktop of the test's own (an X server and a session bus), with the
// simulated Mac's battery charging: the tray icon, the panel it drops down, the panel as an
// ordinary window where there is no tray, and the dashboard's pages driven by clicks, with the
// real service behind the charge-control ones.

namespace {

using harness::SessionBus;
using harness::StatusNotifierWatcher;
using harness::waitFor;
using harness::XServer;
using harness::dashboard::kEcosystemEntry;
using harness::dashboard::kSignInButton;

const QString kPanelTitle = QStringLiteral("Brenmoralix");

bool simctl(const QStringList& arguments) {
    QProcess tool;
    tool.start(testsupport::buildDir() + QStringLiteral("/bin/brx-simctl"), arguments);
    return tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

// How often the process's main thread has woken so far (its context switches).
qint64 mainThreadWakeups(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/task/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    qint64 switches = 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
            switches += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    }
    return switches;
}

// The graphics drivers the process has loaded: Mesa's, for a GPU or the CPU rasteriser, with the
// shader compiler they bring.
QStringList loadedGraphicsDrivers(qint64 pid) {
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("(its maps could not be read)")};
    QStringList drivers;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const QString path = QString::fromLocal8Bit(line.mid(std::max<qsizetype>(0, line.indexOf('/'))));
        if ((path.contains(QLatin1String("/dri/")) || path.contains(QLatin1String("libgallium")) ||
             path.contains(QLatin1String("libLLVM"))) &&
            !drivers.contains(path))
            drivers.append(path);
    }
    return drivers;
}

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.isRunning()) << "Xvfb did not start";
        ASSERT_TRUE(bus_.isRunning()) << "dbus-daemon did not start";
        // A battery that charges, standing still so that nothing depends on the machine's speed.
        ASSERT_TRUE(simctl({QStringLiteral("start"), QStringLiteral("--speed"), QStringLiteral("0")}));
        machineStarted_ = true;
        ASSERT_TRUE(simctl({QStringLiteral("charge"), QStringLiteral("50")}));
        ASSERT_TRUE(simctl({QStringLiteral("plug"), QStringLiteral("96")}));
        // The service counts as installed (so no installation window opens), its program not started.
        ASSERT_TRUE(simctl({QStringLiteral("launchd"), QStringLiteral("fail-start"), QStringLiteral("on")}));
        ASSERT_TRUE(simctl({QStringLiteral("launchd"), QStringLiteral("install"),
                            testsupport::buildDir() + QStringLiteral("/Brenmoralix.app")}));
    }

    void TearDown() override {
        if (app_.state() != QProcess::NotRunning) {
            app_.terminate();
            // Asked to quit, it ends cleanly; under the sanitizers its leak check runs on the way out
            // and fails the exit.
            const bool ended = app_.waitForFinished(60000);
            if (!ended) {
                app_.kill();
                app_.waitForFinished(5000);
            }
            EXPECT_TRUE(ended && app_.exitStatus() == QProcess::NormalExit && app_.exitCode() == 0) << log();
        }
        if (machineStarted_)
            simctl({QStringLiteral("stop")});
    }

    void startApplication() {
        QProcessEnvironment environment = harness::desktopEnvironment(x_, bus_);
        for (const QString& name : extraEnvironment_.keys())
            environment.insert(name, extraEnvironment_.value(name));
        app_.setProcessEnvironment(environment);
        app_.setProcessChannelMode(QProcess::MergedChannels);
        app_.start(testsupport::buildDir() + QStringLiteral("/Brenmoralix.app/Contents/MacOS/Brenmoralix"), {});
        ASSERT_TRUE(app_.waitForStarted(10000));
    }

    // Starts the application on a desktop with a status area, and waits until its icon is there and
    // it has finished starting.
    void startInTray(StatusNotifierWatcher& watcher) {
        ASSERT_TRUE(watcher.isServing());
        startApplication();
        ASSERT_TRUE(waitFor([&] { return !watcher.registeredItems().isEmpty(); }, 60000)) << log();
        ASSERT_TRUE(waitFor([&] { return applicationLogContains("Brenmoralix started"); }, 60000)) << log();
    }

    bool applicationLogContains(const char* text) {
        log_ += app_.readAll();
        return log_.contains(text);
    }
    // The lines in which QML reported a fault of a view (each names its file and line).
    QStringList qmlWarnings() {
        QStringList warnings;
        for (const QString& line : QString::fromUtf8(QByteArray(log().c_str())).split('\n')) {
            if (line.contains(QLatin1String(".qml:")) || line.contains(QLatin1String("TypeError")) ||
                line.contains(QLatin1String("ReferenceError")))
                warnings.append(line);
        }
        return warnings;
    }
    std::string log() {
        log_ += app_.readAll();
        return log_.toStdString();
    }

    testsupport::TestRoot root_;
    // Added to the application's environment.
    QProcessEnvironment extraEnvironment_;
    XServer x_;
    SessionBus bus_;
    QProcess app_;
    QByteArray log_;
    bool machineStarted_ = false;
};

// With the launch sheets seen and declined before, so that the dashboard shows as a returning user
// sees it.
class DesktopDashboardTest : public DesktopTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DesktopTest::SetUp());
        platform::FilePreferences preferences(platform::paths::Domain::User,
                                              QString(platform::preferenceDomains::application));
        ASSERT_TRUE(preferences.setBool(QStringLiteral("hasSeenMacOS264Banner"), true));
        ASSERT_TRUE(preferences.setBool(QStringLiteral("showSystemLimitTipAtLaunch"), false));
    }

    // Opens the dashboard from the tray icon's menu and waits until it is drawn.
    void openDashboard(StatusNotifierWatcher& watcher) {
        ASSERT_TRUE(waitFor([&] { return watcher.menuLabels().contains(QStringLiteral("Open Dashboard")); }, 30000))
            << log();
        ASSERT_TRUE(watcher.chooseMenuEntry(QStringLiteral("Open Dashboard"))) << log();
        ASSERT_TRUE(waitFor([&] { return dashboardWindow() != 0; }, 60000)) << log();
    }

    // The dashboard window, photographed; null until it shows.
    unsigned long dashboardWindow(QImage* picture = nullptr) { return harness::dashboard::window(x_, picture); }

    // The dashboard as it shows now, kept in the test's artifacts as `name`.png.
    void save(const QString& name) {
        QImage picture;
        dashboardWindow(&picture);
        const QString artifacts = testsupport::buildDir() + QStringLiteral("/test-artifacts");
        QDir().mkpath(artifacts);
        EXPECT_TRUE(picture.save(artifacts + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
};

// A click on the tray icon drops the panel down, and the application lives on.
TEST_F(DesktopTest, ClickingTheTrayIconOpensThePanel) {
    StatusNotifierWatcher watcher(bus_.connection());
    ASSERT_NO_FATAL_FAILURE(startInTray(watcher));
    EXPECT_EQ(watcher.firstItemId(), QStringLiteral("Brenmoralix"));
    EXPECT_TRUE(x_.viewableWindows(kPanelTitle).isEmpty()) << "the panel is open before any click";

    ASSERT_TRUE(watcher.activateFirstItem(1200, 10)) << log();
    const auto panelDrawn = [&] {
        const QList<unsigned long> windows = x_.viewableWindows(kPanelTitle);
        return windows.size() == 1 && x_.hasDrawn(windows.constFirst());
    };
    waitFor([&] { return panelDrawn() || app_.state() == QProcess::NotRunning; }, 30000);
    EXPECT_TRUE(panelDrawn()) << log();
    // Still there, and still answering.
    EXPECT_EQ(watcher.firstItemId(), QStringLiteral("Brenmoralix")) << log();
    EXPECT_EQ(app_.state(), QProcess::Running) << log();
}

// While the battery charges, the open panel's logo pulses on screen, drawn on a surface of its own
// over the panel: the corner where it sits takes several shades in turn, and the panel stays open.
TEST_F(DesktopTest, TheOpenPanelsLogoPulsesOnScreenWhileTheBatteryCharges) {
    StatusNotifierWatcher watcher(bus_.connection());
    ASSERT_NO_FATAL_FAILURE(startInTray(watcher));
    ASSERT_TRUE(watcher.activateFirstItem(1200, 10)) << log();
    unsigned long panel = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            const QList<unsigned long> windows = x_.viewableWindows(kPanelTitle);
            panel = windows.size() == 1 && x_.hasDrawn(windows.constFirst()) ? windows.constFirst() : 0;
            return panel != 0;
        },
        30000))
        << log();

    // The logo is 16 points square, 16 from the panel's left and top edges, centred in the header's row.
    const QRect logoCorner(12, 12, 24, 32);
    std::set<qint64> shades;
    waitFor(
        [&] {
            const QImage picture = x_.grab(panel);
            if (picture.isNull())
                return false;
            qint64 shade = 0;
            for (int y = logoCorner.top(); y <= logoCorner.bottom(); ++y)
                for (int x = logoCorner.left(); x <= logoCorner.right(); ++x)
                    shade += qGray(picture.pixel(x, y));
            shades.insert(shade);
            return shades.size() >= 3;
        },
        30000);
    EXPECT_GE(shades.size(), 3u) << "the logo's corner showed " << shades.size() << " shades\n" << log();
    EXPECT_EQ(x_.viewableWindows(kPanelTitle).size(), 1) << "the panel closed";
}

// The tray icon's tool tip says the charge and what the battery does, and follows the battery's
// readings (taken every 10 s while the panel shows).
TEST_F(DesktopTest, TheTrayToolTipFollowsTheBattery) {
    StatusNotifierWatcher watcher(bus_.connection());
    ASSERT_NO_FATAL_FAILURE(startInTray(watcher));
    const auto toolTipBecomes = [&](const QString& text) {
        return waitFor([&] { return watcher.firstItemToolTip() == text; }, 60000);
    };
    EXPECT_TRUE(toolTipBecomes(QStringLiteral("50 % — charging"))) << watcher.firstItemToolTip().toStdString() << log();
    ASSERT_TRUE(watcher.activateFirstItem(1200, 10)) << log();
    ASSERT_TRUE(simctl({QStringLiteral("unplug")}));
    EXPECT_TRUE(toolTipBecomes(QStringLiteral("50 % — on battery")))
        << watcher.firstItemToolTip().toStdString() << log();
}

// With the panel closed, nothing animates: the charging pulse runs only while its window shows.
TEST_F(DesktopTest, TheClosedPanelDoesNotAnimateWhileTheBatteryCharges) {
    StatusNotifierWatcher watcher(bus_.connection());
    ASSERT_NO_FATAL_FAILURE(startInTray(watcher));

    // A running animation wakes the main thread at every frame, 60 times a second, each second
    // alike; the closed panel's application wakes for its timers now and then, and a busy machine
    // adds bursts of its own (the end of the start, preemption). So the quietest of several
    // one-second slices tells them apart: an animation leaves no quiet second, even at a third of
    // its rate on a loaded machine, while noise does not fill every second.
    constexpr int kSlices = 8;
    constexpr qint64 kAnimationFloor = 20;
    qint64 quietest = std::numeric_limits<qint64>::max();
    for (int slice = 0; slice < kSlices; ++slice) {
        const qint64 before = mainThreadWakeups(app_.processId());
        ASSERT_GE(before, 0);
        waitFor([] { return false; }, 1000);
        quietest = std::min(quietest, mainThreadWakeups(app_.processId()) - before);
    }
    EXPECT_LT(quietest, kAnimationFloor) << "the quietest second had " << quietest << " wakeups\n" << log();
}

// The tray icon's context menu opens the dashboard window, which is photographed as it shows on a
// real X server (its size, sidebar and page, which offscreen renders of single views do not show)
// and drawn without a graphics driver, and quits the application.
TEST_F(DesktopDashboardTest, TheTrayMenuOpensTheDashboardAndQuits) {
    StatusNotifierWatcher watcher(bus_.connection());
    ASSERT_NO_FATAL_FAILURE(startInTray(watcher));
    const QStringList entries{QStringLiteral("Open Panel"), QStringLiteral("Open Dashboard"),
                              QStringLiteral("Quit Brenmoralix")};
    ASSERT_TRUE(waitFor([&] { return watcher.menuLabels() == entries; }, 30000))
        << watcher.menuLabels().join(", ").toStdString() << "\n"
        << log();

    ASSERT_TRUE(watcher.chooseMenuEntry(QStringLiteral("Open Dashboard"))) << log();
    // Both windows carry the product's name; the dashboard is the wide one.
    QImage dashboard;
    const auto dashboardDrawn = [&] {
        for (unsigned long window : x_.viewableWindows(kPanelTitle)) {
            const QImage picture = x_.grab(window);
            if (picture.width() >= 1000 && x_.hasDrawn(window)) {
                dashboard = picture;
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(waitFor(dashboardDrawn, 60000)) << log();
    // Let the first page finish drawing before the picture is kept.
    waitFor([] { return false; }, 1000);
    dashboardDrawn();
    EXPECT_GE(dashboard.height(), 680);
    const QString artifacts = testsupport::buildDir() + QStringLiteral("/test-artifacts");
    QDir().mkpath(artifacts);
    EXPECT_TRUE(dashboard.save(artifacts + QStringLiteral("/dashboard-window-xvfb.png")));
    // Qt Quick's software renderer draws it: no graphics driver is loaded, with the memory its
    // context, shaders and window-sized buffers would take.
    const QStringList drivers = loadedGraphicsDrivers(app_.processId());
    EXPECT_TRUE(drivers.isEmpty()) << drivers.join('\n').toStdString();

    ASSERT_TRUE(watcher.chooseMenuEntry(QStringLiteral("Quit Brenmoralix"))) << log();
    ASSERT_TRUE(app_.waitForFinished(30000)) << "still running after Quit\n" << log();
    EXPECT_EQ(app_.exitCode(), 0) << log();
    // The bundle's version is the one the About card shows.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("Brenmoralix version \\d+\\.\\d+"))
                    .match(QString::fromStdString(log()))
                    .hasMatch())
        << log();
    // The windows go before the models they read: no view complains on the way out.
    const QStringList complaints = qmlWarnings();
    EXPECT_TRUE(complaints.isEmpty()) << complaints.join('\n').toStdString();
}

// An application started before the desktop's tray (an autostart entry at login) shows its panel as a
// window, and moves into the tray when the tray comes up: the window closes into it, the icon
// registers, and a click on it drops the panel down.
TEST_F(DesktopTest, ATrayThatComesUpAfterTheApplicationTakesThePanel) {
    startApplication();
    ASSERT_TRUE(waitFor([&] { return x_.viewableWindows(kPanelTitle).size() == 1; }, 60000)) << log();
    ASSERT_TRUE(waitFor([&] { return applicationLogContains("Brenmoralix started"); }, 60000)) << log();

    StatusNotifierWatcher watcher(bus_.connection());
    ASSERT_TRUE(watcher.isServing());
    ASSERT_TRUE(waitFor([&] { return !watcher.registeredItems().isEmpty(); }, 60000))
        << "the application never moved into the tray\n"
        << log();
    EXPECT_EQ(watcher.firstItemId(), QStringLiteral("Brenmoralix"));
    EXPECT_TRUE(waitFor([&] { return x_.viewableWindows(kPanelTitle).isEmpty(); }, 30000))
        << "the panel stayed a window\n"
        << log();

    ASSERT_TRUE(watcher.activateFirstItem(1200, 10)) << log();
    const auto panelDrawn = [&] {
        const QList<unsigned long> windows = x_.viewableWindows(kPanelTitle);
        return windows.size() == 1 && x_.hasDrawn(windows.constFirst());
    };
    EXPECT_TRUE(waitFor(panelDrawn, 30000)) << log();
    EXPECT_EQ(app_.state(), QProcess::Running) << log();
}

// The same with an XEmbed tray (Xfce's panel, older desktops) that comes up after the application:
// its announcement on the root window brings the application in, which asks it to dock its icon,
// and the panel window closes into it.
TEST_F(DesktopTest, AnXEmbedTrayThatComesUpAfterTheApplicationTakesThePanel) {
    startApplication();
    ASSERT_TRUE(waitFor([&] { return x_.viewableWindows(kPanelTitle).size() == 1; }, 60000)) << log();
    ASSERT_TRUE(waitFor([&] { return applicationLogContains("Brenmoralix started"); }, 60000)) << log();

    harness::XEmbedTray tray(x_);
    ASSERT_TRUE(tray.comeUp());
    EXPECT_TRUE(waitFor([&] { return tray.dockRequested(); }, 60000)) << "the application never docked\n" << log();
    EXPECT_TRUE(waitFor([&] { return x_.viewableWindows(kPanelTitle).isEmpty(); }, 30000))
        << "the panel stayed a window\n"
        << log();
    EXPECT_TRUE(applicationLogContains("A system tray came up")) << log();
    EXPECT_EQ(app_.state(), QProcess::Running) << log();
}

// Without a tray, the panel is an ordinary window: closing it ends the application.
TEST_F(DesktopTest, WithoutATrayClosingThePanelWindowQuits) {
    startApplication();
    ASSERT_TRUE(waitFor([&] { return x_.viewableWindows(kPanelTitle).size() == 1; }, 60000)) << log();
    ASSERT_TRUE(x_.requestClose(x_.viewableWindows(kPanelTitle).constFirst()));
    ASSERT_TRUE(app_.waitForFinished(30000)) << "still running after its only window closed\n" << log();
    EXPECT_EQ(app_.exitStatus(), QProcess::NormalExit) << log();
    EXPECT_EQ(app_.exitCode(), 0) << log();
}

// The account, end to end: the dashboard's account page signs in through the test's identity
// provider. The browser is a stand-in that notes the address it was asked to open; the test plays
// the user's visit to the provider's page and hands the answer back the way the desktop does, by
// starting the program a second time with it. The signed-in card shows, the keychain holds the
// account, and "Sign Out" clears both.
class DesktopAccountTest : public DesktopDashboardTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DesktopDashboardTest::SetUp());
        // The test plays the browser, which trusts the provider too.
        LocalHttpsFeed::trustTestAuthority();
        // The simulated machine trusts the provider's authority, as a real one trusts a public one.
        const QString authorities = platform::paths::extraTrustedCertificatesDir();
        ASSERT_TRUE(QDir().mkpath(authorities));
        QFile pem(authorities + QStringLiteral("/test-provider.pem"));
        ASSERT_TRUE(pem.open(QIODevice::WriteOnly));
        pem.write(LocalHttpsFeed::authorityPem());
        pem.close();
        platform::FilePreferences preferences(platform::paths::Domain::User,
                                              QString(platform::preferenceDomains::application));
        ASSERT_TRUE(preferences.setString(devicesync::kAccountProviderKey, provider_.issuer()));
        ASSERT_TRUE(
            preferences.setString(devicesync::kAccountRedirectKey, QStringLiteral("brenmoralix://auth/callback")));
        // The desktop's browser: a stand-in on the program's path that writes down what it opens.
        const QString bin = root_.filePath(QStringLiteral("browser-bin"));
        ASSERT_TRUE(QDir().mkpath(bin));
        QFile browser(bin + QStringLiteral("/xdg-open"));
        ASSERT_TRUE(browser.open(QIODevice::WriteOnly));
        browser.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened().toLocal8Bit() + "'\n");
        browser.close();
        browser.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        extraEnvironment_.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + qEnvironmentVariable("PATH"));
    }

    QString opened() const { return root_.filePath(QStringLiteral("browser-opened.txt")); }

    std::optional<QString> stored(const QString& key) {
        platform::keychain::FileKeychain keychain(platform::keychain::FileKeychain::defaultStorePath());
        return KeychainHelper(keychain).read(AppleAuthManager::kKeychainService, key);
    }

    // The sign-in button: a wide bar of the accent colour under the page's "Account" heading.
    bool showsSignInButton() {
        QImage picture;
        return dashboardWindow(&picture) && harness::dashboard::showsSignInButton(picture);
    }

    TestIdentityProvider provider_;
};

TEST_F(DesktopAccountTest, SignInThroughTheProviderAndOutAgain) {
    StatusNotifierWatcher watcher(bus_.connection());
    ASSERT_NO_FATAL_FAILURE(startInTray(watcher));
    ASSERT_NO_FATAL_FAILURE(openDashboard(watcher));

    const unsigned long window = dashboardWindow();
    ASSERT_TRUE(x_.click(window, kEcosystemEntry.x(), kEcosystemEntry.y()));
    ASSERT_TRUE(waitFor([&] { return showsSignInButton(); }, 30000)) << log();
    save(QStringLiteral("account-e2e-signed-out"));

    ASSERT_TRUE(x_.click(window, kSignInButton.x(), kSignInButton.y()));
    QString address;
    ASSERT_TRUE(waitFor(
        [&] {
            QFile file(opened());
            if (file.open(QIODevice::ReadOnly))
                address = QString::fromUtf8(file.readAll()).trimmed();
            return !address.isEmpty();
        },
        30000))
        << "the browser was not asked to open anything\n"
        << log();
    ASSERT_TRUE(address.startsWith(provider_.authorizeURL().toString())) << address.toStdString();

    // The user signs in on the provider's page, which sends the browser back to the scheme.
    const QUrl callback = TestIdentityProvider::followAuthorization(QUrl(address));
    ASSERT_EQ(callback.scheme(), QStringLiteral("brenmoralix")) << callback.toString().toStdString();
    QProcess handler;
    handler.setProcessEnvironment(app_.processEnvironment());
    handler.setProcessChannelMode(QProcess::MergedChannels);
    handler.start(testsupport::buildDir() + QStringLiteral("/Brenmoralix.app/Contents/MacOS/Brenmoralix"),
                  {callback.toString(QUrl::FullyEncoded)});
    ASSERT_TRUE(waitFor([&] { return handler.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(handler.exitCode(), 0) << handler.readAll().toStdString();

    // The account's items are written one after another.
    ASSERT_TRUE(waitFor([&] { return stored(AppleAuthManager::kDisplayNameKey).has_value(); }, 30000)) << log();
    EXPECT_EQ(stored(AppleAuthManager::kUserIDKey), QStringLiteral("001234.test-subject.0042"));
    // Without a name of its own the account is named by its address, which the card shows.
    EXPECT_EQ(stored(AppleAuthManager::kDisplayNameKey), QStringLiteral("jane.doe@example.com"));
    ASSERT_TRUE(waitFor([&] { return !showsSignInButton(); }, 30000)) << log();
    save(QStringLiteral("account-e2e-signed-in"));
    EXPECT_FALSE(log().find("jane.doe") != std::string::npos) << "the address reached the log";

    QImage picture;
    dashboardWindow(&picture);
    ASSERT_TRUE(x_.click(window, picture.width() - 73, 82));
    ASSERT_TRUE(waitFor(
        [&] {
            return !stored(AppleAuthManager::kUserIDKey).has_value() &&
                   !stored(AppleAuthManager::kDisplayNameKey).has_value();
        },
        30000))
        << log();
    EXPECT_TRUE(waitFor([&] { return showsSignInButton(); }, 30000)) << log();
    save(QStringLiteral("account-e2e-signed-out-again"));
}

// Closed as the window manager's close button does, the dashboard is deleted with its pages, and the
// tray's menu builds it anew: it opens on its first page again, and its sidebar and pages answer as
// before, with no view complaining of a model it lacks.
TEST_F(DesktopAccountTest, TheDashboardClosedAndOpenedAgainIsBuiltAnewAndItsPagesAnswer) {
    StatusNotifierWatcher watcher(bus_.connection());
    ASSERT_NO_FATAL_FAILURE(startInTray(watcher));
    ASSERT_NO_FATAL_FAILURE(openDashboard(watcher));
    const unsigned long first = dashboardWindow();
    ASSERT_TRUE(x_.click(first, kEcosystemEntry.x(), kEcosystemEntry.y()));
    ASSERT_TRUE(waitFor([&] { return showsSignInButton(); }, 30000)) << log();

    ASSERT_TRUE(x_.requestClose(first));
    ASSERT_TRUE(waitFor([&] { return !x_.viewableWindows(kPanelTitle).contains(first); }, 30000)) << log();
    ASSERT_EQ(app_.state(), QProcess::Running) << log();

    ASSERT_NO_FATAL_FAILURE(openDashboard(watcher));
    const unsigned long second = dashboardWindow();
    EXPECT_FALSE(showsSignInButton()) << "the new window did not open on its first page";
    ASSERT_TRUE(x_.click(second, kEcosystemEntry.x(), kEcosystemEntry.y()));
    EXPECT_TRUE(waitFor([&] { return showsSignInButton(); }, 30000)) << log();
    save(QStringLiteral("dashboard-reopened-ecosystem"));
    const QStringList complaints = qmlWarnings();
    EXPECT_TRUE(complaints.isEmpty()) << complaints.join('\n').toStdString();
}

// The colours of the marks, loose enough for the styles' gradients. Orange by its hue, as a button's
// fill is the theme's orange darkened for its white text.
bool isOrange(QColor c) {
    const QColor hsv = c.toHsv();
    return hsv.hsvHue() >= 25 && hsv.hsvHue() <= 45 && hsv.hsvSaturationF() > 0.8 && hsv.valueF() > 0.55;
}
bool isAccent(QColor c) {
    return c.blue() > 200 && c.blue() - c.red() > 100 && c.green() < 200;
}
bool isDanger(QColor c) {
    return c.red() > 200 && c.green() < 110 && c.blue() < 110;
}

// The longest row of pixels of one colour in a part of a picture: where a bar of that colour lies
// and how wide it is.
struct Bar {
    int y = -1;
    int x = 0;
    int width = 0;
    QPoint centre() const { return {x + width / 2, y}; }
};
Bar longestRun(const QImage& picture, const QRect& area, const std::function<bool(QColor)>& matches) {
    Bar longest;
    const QRect within = area.intersected(picture.rect());
    for (int y = within.top(); y <= within.bottom(); ++y) {
        int start = -1;
        for (int x = within.left(); x <= within.right() + 1; ++x) {
            const bool hit = x <= within.right() && matches(picture.pixelColor(x, y));
            if (hit && start < 0)
                start = x;
            if (!hit && start >= 0) {
                if (x - start > longest.width)
                    longest = {y, start, x - start};
                start = -1;
            }
        }
    }
    return longest;
}

// The box around every pixel of one colour in a part of a picture; empty when there is none.
QRect boundsOf(const QImage& picture, const QRect& area, const std::function<bool(QColor)>& matches) {
    QRect bounds;
    const QRect within = area.intersected(picture.rect());
    for (int y = within.top(); y <= within.bottom(); ++y)
        for (int x = within.left(); x <= within.right(); ++x)
            if (matches(picture.pixelColor(x, y)))
                bounds |= QRect(x, y, 1, 1);
    return bounds;
}

// The charge-control pages of the drawn dashboard against the real service on the simulated Mac.
// What the service and the machine did is read from them; what the page shows is read from its
// picture, where each form has a mark of its own colour: a full-width filled button, a progress
// bar's fill, the red text of a Cancel button.
class DesktopControlPagesTest : public DesktopDashboardTest {
protected:
    void TearDown() override {
        if (HasFailure() && dashboardWindow() != 0)
            save(QStringLiteral("control-e2e-%1-at-failure")
                     .arg(QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name())));
        // The service puts the SMC back on its way out: it goes while the machine still answers.
        programs_.stopService();
        DesktopDashboardTest::TearDown();
    }

    // The battery standing still at `charge` on mains, the service, and the application in the tray
    // with its dashboard open, once the application has reached the service and the service holds
    // its limit. The limit alone does not show the first: the service starts with the same 80 of its
    // own. Until the application's link is made (on a loaded machine, after a refused or timed-out
    // first try and the retry's delay) a command from a page fails at once and never reaches the
    // service.
    void startWithDashboard(double charge) {
        ASSERT_TRUE(simctl({QStringLiteral("charge"), QString::number(charge)}));
        ASSERT_TRUE(programs_.startService());
        ASSERT_NO_FATAL_FAILURE(startInTray(watcher_));
        ASSERT_NO_FATAL_FAILURE(openDashboard(watcher_));
        ASSERT_TRUE(waitFor([&] { return applicationLogContains("[XPC] Protocol version 1 OK"); }, 120000))
            << "the application never reached the service\n"
            << e2e::serviceLog() << log();
        ASSERT_TRUE(waitFor([] { return hardwareLimit() == 80; }, 60000))
            << "the service never took the application's limit; it is " << hardwareLimit() << "\n"
            << e2e::serviceLog() << log();
    }

    void clickAt(QPoint point) { ASSERT_TRUE(x_.click(dashboardWindow(), point.x(), point.y())); }
    // Moves the page to (nearly) its end with a click low on its scroll bar's track, at the window's
    // right edge, above the track's own padding.
    void scrollPageToItsEnd() {
        const QImage shown = picture();
        x_.click(dashboardWindow(), shown.width() - 5, shown.height() - 20);
    }

    // Waits until `shown` holds, moving the page to its end meanwhile (a click that came before the
    // page was there moved the one before it).
    bool waitAtThePagesEnd(const std::function<bool()>& shown) {
        return waitFor(
            [&] {
                if (shown())
                    return true;
                scrollPageToItsEnd();
                return false;
            },
            30000);
    }

    QImage picture() {
        QImage grabbed;
        dashboardWindow(&grabbed);
        return grabbed;
    }
    // The page's bar of a colour that spans more than half its width, a full-width filled button;
    // none when there is no such bar.
    Bar fullWidthBar(const std::function<bool(QColor)>& colour) {
        const QImage shown = picture();
        const Bar bar = longestRun(shown, pageArea(shown), colour);
        return bar.width > (shown.width() - kSidebarWidth) / 2 ? bar : Bar{};
    }
    // The page beside the sidebar.
    static QRect pageArea(const QImage& picture) {
        return {kSidebarWidth, 0, picture.width() - kSidebarWidth, picture.height()};
    }

    static int hardwareLimit() { return e2e::battery().value(QStringLiteral("hardwareLimit")).toInt(); }

    // Where the dashboard lays out what the test clicks: the sidebar's fixed rows.
    static constexpr int kSidebarWidth = 281;
    static constexpr QPoint kCalibrationEntry{112, 343};
    static constexpr QPoint kSchedulerEntry{112, 383};
    static constexpr QPoint kAutomationEntry{112, 423};

    e2e::MachineAndService programs_;
    StatusNotifierWatcher watcher_{bus_.connection()};
};

// A zone, in the POSIX form that TZ takes ("LOC-3:47"), in which the local clock reads 23:30 now:
// the application reads the hours of its rules from the system's zone, so this is its clock set to
// half past eleven at night, whatever the hour of the run.
QString zoneWhereItIsHalfPastEleven() {
    const QTime utc = QDateTime::currentDateTimeUtc().time();
    int eastMinutes = ((23 * 60 + 30 - (utc.hour() * 60 + utc.minute())) % 1440 + 1440) % 1440;
    if (eastMinutes > 720)
        eastMinutes -= 1440;
    // POSIX counts the other way: a zone east of Greenwich has a negative offset.
    const int west = -eastMinutes;
    return QStringLiteral("LOC%1%2:%3")
        .arg(west < 0 ? QStringLiteral("-") : QStringLiteral("+"))
        .arg(std::abs(west) / 60)
        .arg(std::abs(west) % 60, 2, 10, QLatin1Char('0'));
}

// The schedule rules the application has stored, by name.
QStringList storedRuleNames() {
    platform::FilePreferences preferences(platform::paths::Domain::User,
                                          QString(platform::preferenceDomains::application));
    const std::optional<QByteArray> stored = preferences.bytesValue(ChargeScheduleManager::kDefaultsKey);
    QStringList names;
    for (const QJsonValue& rule : QJsonDocument::fromJson(stored.value_or(QByteArray())).array())
        names.append(rule.toObject().value(QStringLiteral("name")).toString());
    return names;
}

TEST_F(DesktopControlPagesTest, TheNightRoutineTappedTwiceIsOneStoredRuleThatSetsTheLimitAtHalfPastEleven) {
    const QString zone = zoneWhereItIsHalfPastEleven();
    ASSERT_EQ(QDateTime::currentDateTimeUtc().toTimeZone(QTimeZone(zone.toLatin1())).time().hour(), 23)
        << zone.toStdString();
    extraEnvironment_.insert(QStringLiteral("TZ"), zone);
    ASSERT_NO_FATAL_FAILURE(startWithDashboard(45));

    ASSERT_NO_FATAL_FAILURE(clickAt(kSchedulerEntry));
    // The routines' cells, each lightly tinted with its colour: Desk Worker blue, Storage orange.
    const auto presetCell = [&](int column, int row) {
        const int width = picture().width();
        return QPoint(column == 0 ? 505 : width - 224, row == 0 ? 187 : 244);
    };
    ASSERT_TRUE(waitFor(
        [&] {
            const QImage shown = picture();
            const QColor deskWorker = shown.pixelColor(presetCell(0, 0) + QPoint(-170, 0));
            const QColor storage = shown.pixelColor(presetCell(1, 1) + QPoint(-170, 0));
            return deskWorker.blue() > deskWorker.red() + 8 && storage.red() > storage.blue() + 8;
        },
        30000))
        << log();
    save(QStringLiteral("control-e2e-scheduler"));
    EXPECT_TRUE(storedRuleNames().isEmpty());

    ASSERT_NO_FATAL_FAILURE(clickAt(presetCell(1, 0)));
    ASSERT_TRUE(waitFor([] { return storedRuleNames() == QStringList{QStringLiteral("Night Mode")}; }, 30000))
        << storedRuleNames().join(", ").toStdString() << "\n"
        << log();
    ASSERT_NO_FATAL_FAILURE(clickAt(presetCell(1, 0)));
    // The second tap changes nothing to wait for: a tap on another routine, handled after it, does.
    ASSERT_NO_FATAL_FAILURE(clickAt(presetCell(0, 0)));
    ASSERT_TRUE(waitFor([] { return storedRuleNames().contains(QStringLiteral("Desk Worker")); }, 30000))
        << storedRuleNames().join(", ").toStdString() << "\n"
        << log();
    EXPECT_EQ(storedRuleNames(), (QStringList{QStringLiteral("Night Mode"), QStringLiteral("Desk Worker")}));

    // Half past eleven at night is inside the night routine's 23 to 7: its limit reaches the battery.
    EXPECT_TRUE(waitFor([] { return hardwareLimit() == 50; }, 60000))
        << "the battery's limit is " << hardwareLimit() << "\n"
        << e2e::serviceLog() << log();
    save(QStringLiteral("control-e2e-scheduler-routines"));
}

TEST_F(DesktopControlPagesTest, ADischargeStartedFromTheCardDrivesTheBatteryDownAndTheCardShowsItsProgress) {
    ASSERT_NO_FATAL_FAILURE(startWithDashboard(70));
    ASSERT_NO_FATAL_FAILURE(clickAt(kAutomationEntry));
    // The card's Start button is the page's one full-width orange bar.
    const auto startButton = [&] { return fullWidthBar(isOrange); };
    ASSERT_TRUE(waitFor([&] { return startButton().width > 0; }, 30000)) << log();
    save(QStringLiteral("control-e2e-discharge-ready"));
    ASSERT_NO_FATAL_FAILURE(clickAt(startButton().centre()));

    ASSERT_TRUE(waitFor([] { return e2e::battery().value(QStringLiteral("forceDischarging")).toBool(); }, 30000))
        << "the service did not start discharging\n"
        << e2e::serviceLog() << log();
    ASSERT_TRUE(waitFor([&] { return startButton().width == 0; }, 30000)) << "the card kept its Start button";

    // Running down at a pace the test's looks can follow: the card's bar fills as the charge falls
    // from 70 towards its target of 65.
    ASSERT_TRUE(simctl({QStringLiteral("speed"), QStringLiteral("30")}));
    int barWidth = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            const QImage shown = picture();
            barWidth = longestRun(shown, pageArea(shown), isOrange).width;
            return barWidth > (shown.width() - kSidebarWidth) / 6 && startButton().width == 0;
        },
        60000))
        << "the card's bar reached " << barWidth << " px with the battery at " << e2e::chargePercent() << "\n"
        << e2e::serviceLog() << log();
    EXPECT_LT(e2e::chargePercent(), 70);
    save(QStringLiteral("control-e2e-discharging"));
}

TEST_F(DesktopControlPagesTest, ACalibrationStartedFromThePageRunsAndCancelReturnsItToIdle) {
    ASSERT_NO_FATAL_FAILURE(startWithDashboard(60));
    ASSERT_NO_FATAL_FAILURE(clickAt(kCalibrationEntry));
    // The idle form's Start button is the page's one full-width accent bar; the running form's Cancel
    // is its red text.
    const auto startButton = [&] { return fullWidthBar(isAccent); };
    const auto cancelButton = [&] {
        const QImage shown = picture();
        return boundsOf(shown, pageArea(shown), isDanger);
    };
    const auto sleepAssertionHeld = [] {
        const auto state = e2e::simctl({QStringLiteral("state")});
        for (const QJsonValue& assertion : QJsonDocument::fromJson(state.value_or(QByteArray()))
                                               .object()
                                               .value(QStringLiteral("assertions"))
                                               .toArray())
            if (assertion.toObject().value(QStringLiteral("name")).toString() ==
                QStringLiteral("BrenmoralixCalibration"))
                return true;
        return false;
    };
    // The Start button ends the idle page, below the window's lower edge.
    ASSERT_TRUE(waitAtThePagesEnd([&] { return startButton().width > 0; })) << log();
    // Clicked where it rests once the page has stopped moving.
    Bar start;
    ASSERT_TRUE(waitFor(
        [&] {
            const Bar before = std::exchange(start, startButton());
            return start.width > 0 && start.y == before.y;
        },
        30000));
    save(QStringLiteral("control-e2e-calibration-idle"));
    ASSERT_NO_FATAL_FAILURE(clickAt(start.centre()));

    ASSERT_TRUE(waitFor(sleepAssertionHeld, 30000)) << "the service did not start the run\n"
                                                    << e2e::serviceLog() << log();
    ASSERT_TRUE(waitFor([&] { return startButton().width == 0 && !cancelButton().isEmpty(); }, 30000))
        << "the page did not show the run";
    save(QStringLiteral("control-e2e-calibration-running"));

    ASSERT_NO_FATAL_FAILURE(clickAt(cancelButton().center()));
    ASSERT_TRUE(waitFor([&] { return !sleepAssertionHeld(); }, 30000)) << "the run was not cancelled\n"
                                                                       << e2e::serviceLog() << log();
    ASSERT_TRUE(waitFor([&] { return cancelButton().isEmpty(); }, 30000)) << "the page kept the run's Cancel";
    EXPECT_TRUE(waitAtThePagesEnd([&] { return startButton().width > 0; })) << "the page did not return to idle";
    save(QStringLiteral("control-e2e-calibration-cancelled"));
}

} // namespace
