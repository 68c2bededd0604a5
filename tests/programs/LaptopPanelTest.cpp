#include "BrenmoralixDaemon/control/ChargeSettings.h"
#include "platform/paths/Paths.h"
#include "platform/prefs/FilePreferences.h"
#include "tests/support/PowerSupplyTestBed.h"
#include "tests/support/TestRoot.h"
#include "tools/harness/ApplicationDesktop.h"
#include "tools/harness/EventLoopWait.h"
#include "tools/harness/ScreenReader.h"
#include "tools/harness/SessionBus.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

// The real application on a desktop of the test's own, against the real service on a laptop's
// battery (umockdev's test bed for /sys): the panel shows what the battery's driver reports and the
// limit the service holds there, all of it through the link to the service, and follows the
// battery's events. What the panel shows is read as a screen reader reads it.

namespace {

using harness::waitFor;

const QString kBat = QStringLiteral("BAT0");

class LaptopPanelTest : public ::testing::Test {
protected:
    // The machine is asked for outright; the system bus is one with no logind (the service goes on
    // without sleep notices), never the machine's.
    LaptopPanelTest() {
        qputenv("BRX_MACHINE", "power-supply");
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + QDir(root_.path()).filePath("no-system-bus").toUtf8());
    }
    ~LaptopPanelTest() override {
        qunsetenv("BRX_MACHINE");
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        qunsetenv("QT_LOGGING_RULES");
    }

    void TearDown() override {
        harness::stopProcess(app_, 60000);
        // The service gives the laptop's values back on its way out: it gets time for that.
        harness::stopProcess(service_, 15000);
    }

    void startService() {
        service_.setStandardOutputFile(QProcess::nullDevice());
        service_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service_.start(testsupport::buildDir() + QStringLiteral("/Brenmoralix.app/Contents/MacOS/BrenmoralixDaemon"),
                       {});
        ASSERT_TRUE(service_.waitForStarted(10000));
    }

    // The names the panel's items carry, as a screen reader finds them.
    QStringList shown() { return reader_.names(app_.processId()); }
    // Whether `first` is shown with `second` right after it: a row's words and then its figure, the
    // ring's percentage and then its word for what the battery does.
    bool shows(const QString& first, const QString& second) {
        const QStringList names = shown();
        for (qsizetype i = 0; i + 1 < names.size(); ++i)
            if (names[i] == first && names[i + 1] == second)
                return true;
        return false;
    }
    std::string log() {
        appLog_ += app_.readAll();
        return appLog_.toStdString() + "\n-- shown: " + shown().join(QStringLiteral(" | ")).toStdString() +
               "\n-- service:\n" + serviceLog().toStdString();
    }
    bool appLogContains(const char* line) {
        appLog_ += app_.readAll();
        return appLog_.contains(line);
    }
    static QString serviceLog() {
        QFile file(platform::paths::logsDir(platform::paths::Domain::Service) +
                   QStringLiteral("/Brenmoralix/daemon.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("(no service log)");
    }

    testsupport::TestRoot root_;
    PowerSupplyTestBed bed_{PowerSupplyTestBed::Battery::FullControl};
    harness::ApplicationDesktop desktop_;
    harness::ScreenReader reader_{desktop_.bus().connection(), desktop_.bus().address()};
    QProcess service_;
    QProcess app_;
    QByteArray appLog_;
};

TEST_F(LaptopPanelTest, ThePanelShowsTheLaptopsChargeStateAndLimitAndFollowsTheBattery) {
    ASSERT_TRUE(desktop_.isRunning()) << "Xvfb or dbus-daemon did not start";
    ASSERT_TRUE(reader_.isServing());
    // The user's limit as the service kept it from an earlier run: 85, not the application's 80.
    ASSERT_TRUE(
        platform::FilePreferences(platform::paths::Domain::Service, QString(platform::preferenceDomains::service))
            .setDouble(settings::kChargeLimitKey, 85));
    platform::FilePreferences application(platform::paths::Domain::User,
                                          QString(platform::preferenceDomains::application));
    ASSERT_TRUE(application.setBool(QStringLiteral("hasSeenMacOS264Banner"), true));
    ASSERT_TRUE(application.setBool(QStringLiteral("showSystemLimitTipAtLaunch"), false));
    bed_.setCharge(76, QStringLiteral("Charging"));
    ASSERT_NO_FATAL_FAILURE(startService());
    ASSERT_TRUE(
        waitFor([&] { return bed_.attribute(kBat, QStringLiteral("charge_control_end_threshold")) == "85"; }, 150000))
        << serviceLog().toStdString();

    // The application's own reader says what it read (at debug level, asked for here).
    qputenv("QT_LOGGING_RULES", "app.brenmoralix.BatteryHardware.debug=true");
    ASSERT_TRUE(
        desktop_.startApplication(app_, testsupport::buildDir() + QStringLiteral("/Brenmoralix.app"), &appLog_));
    // The panel drops down from the tray icon, as a click on it does.
    ASSERT_TRUE(desktop_.tray().activateFirstItem(1200, 10)) << log();

    // The battery's charge and what it does, and the limit the service holds on it.
    EXPECT_TRUE(waitFor([&] { return shows(QStringLiteral("76%"), QStringLiteral("Charging")); }, 120000)) << log();
    EXPECT_TRUE(waitFor([&] { return shows(QStringLiteral("Charge Limit"), QStringLiteral("85%")); }, 120000)) << log();
    // The application reads the battery itself, on the machine the service holds, and finds it.
    EXPECT_TRUE(waitFor([&] { return appLogContains("Battery read: 76.0% charging=1"); }, 120000)) << log();
    // The service runs, though no service manager the application asks knows it: no installation is
    // asked for.
    EXPECT_FALSE(shown().contains(QStringLiteral("System Installation Required"))) << log();

    // Unplugged at 73: one kernel event, and the panel follows.
    bed_.setCharge(73, QStringLiteral("Discharging"));
    bed_.setAdapterOnline(false);
    EXPECT_TRUE(waitFor([&] { return shows(QStringLiteral("73%"), QStringLiteral("Idle")); }, 120000)) << log();
    EXPECT_TRUE(waitFor([&] { return appLogContains("Battery read: 73.0% charging=0"); }, 120000)) << log();
    EXPECT_EQ(bed_.attribute(kBat, QStringLiteral("charge_control_end_threshold")), "85");
    EXPECT_EQ(app_.state(), QProcess::Running) << log();
    EXPECT_FALSE(appLogContains("battery data unavailable")) << log();
}

} // namespace
