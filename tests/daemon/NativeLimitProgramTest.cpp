#include "BrenmoralixDaemon/control/NativeLimitObserver.h"
#include "platform/prefs/FilePreferences.h"
#include "tests/daemon/ServiceProgramFixture.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>

// The service beside macOS's own charge limit and power settings, against the simulated Mac
// program (an Apple-silicon Mac on macOS 26.4): the user's choice in the Battery settings, and
// the drain telemetry's notices relayed to the signed application.

namespace {

using service_program::runToEnd;
using service_program::stop;
using service_program::waitUntil;
using service_program::Watcher;

class NativeLimitProgram : public service_program::ServiceProgram {
protected:
    // The SMC keys and macOS's own power settings, as the machine holds them.
    static QJsonObject systemSettings() {
        const QJsonObject state = machineState();
        const QJsonObject keys = state.value("smc").toObject();
        QJsonObject smc;
        for (const char* key : {"BCLM", "CHTE", "CH0B", "CH0C", "CHLS", "CH0I"})
            smc.insert(QLatin1String(key), keys.value(QLatin1String(key)));
        return QJsonObject{{"smc", smc},
                           {"optimizedBatteryCharging", state.value("optimizedBatteryCharging")},
                           {"hardwareAppleMode", state.value("hardwareAppleMode")},
                           {"nativeLimit", state.value("nativeLimit").toObject().value("limit")}};
    }
};

// The user moves the Battery settings' slider to 85 while the service, told by its own preference
// to follow macOS's limit, holds 80: the service adopts 85, shows it to the application and puts it
// on the SMC; on SIGTERM macOS's settings and the SMC keys are as they were before it started,
// apart from the user's own choice.
TEST_F(NativeLimitProgram, FollowsTheBatterySettingsAndGivesEverythingBackOnStop) {
    startMachine("apple-silicon", "0");
    platform::FilePreferences(platform::paths::Domain::Service, QString(platform::preferenceDomains::service))
        .setBool(NativeLimitObserver::kForceSmartSystemModeKey, true);
    ASSERT_TRUE(simctl({"charge", "75"}));
    ASSERT_TRUE(simctl({"plug", "96"}));
    const QJsonObject before = systemSettings();

    startService();
    ASSERT_TRUE(waitUntil([] { return serviceLog().contains("[SMART SYS] 5s backup poll timer started."); }, 60000))
        << serviceLog().toStdString();
    Watcher application;
    application.start(signedApplicationClient(), 240);
    ASSERT_TRUE(application.waitForLine(QRegularExpression("^state limit=80 .* smartSupported=1 "
                                                           "smartActive=1"),
                                        30000))
        << application.lines().join('\n').toStdString() << serviceLog().toStdString();

    ASSERT_TRUE(simctl({"battery-settings-limit", "85"}));
    ASSERT_TRUE(waitUntil([] { return serviceLog().contains("[SMART SYS] External limit 85%. Adopting."); }, 30000))
        << serviceLog().toStdString();
    EXPECT_TRUE(application.waitForLine(QRegularExpression("^state limit=85 native=85 hold=0 guard=0 smartSupported=1 "
                                                           "smartActive=1"),
                                        30000))
        << application.lines().join('\n').toStdString();
    // The adopted limit reaches the SMC, so the battery is held where the record says.
    EXPECT_TRUE(waitUntil([] { return smcKey("BCLM") == "55"; }, 30000)) << smcKey("BCLM").toStdString();

    // It charges to 85 and stops there.
    ASSERT_TRUE(simctl({"speed", "30"}));
    ASSERT_TRUE(waitUntil([] { return inhibited() || percent() >= 85; }, 120000)) << serviceLog().toStdString();
    ASSERT_TRUE(waitUntil([] { return inhibited(); }, 60000)) << serviceLog().toStdString();
    EXPECT_GE(percent(), 85);
    EXPECT_LT(percent(), 86.5);
    ASSERT_TRUE(simctl({"speed", "0"}));

    stop(service_);
    EXPECT_EQ(service_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service_.exitCode(), 0);
    QJsonObject expected = before;
    expected.insert("nativeLimit", 85); // the user's own choice stays
    EXPECT_EQ(systemSettings(), expected)
        << QJsonDocument(systemSettings()).toJson().toStdString() << QJsonDocument(expected).toJson().toStdString();
}

// Optimized Battery Charging, on when the service first starts, is switched off while the service
// holds the battery and stays off through a stop and a restart (an update must not flip it on and
// off again); the service's removal gives it back once, and a second removal has nothing to give.
TEST_F(NativeLimitProgram, OptimizedChargingStaysOffThroughRestartsAndComesBackWithTheRemoval) {
    ASSERT_NO_FATAL_FAILURE(standOnMainsAt(75));
    ASSERT_EQ(machineState().value("optimizedBatteryCharging"), QJsonValue(true));
    const auto removal = [] {
        QString output;
        return runToEnd(testsupport::buildDir() + "/Brenmoralix.app/Contents/MacOS/BrenmoralixDaemon", {"--removing"},
                        &output);
    };

    for (int run = 0; run < 2; ++run) {
        ASSERT_NO_FATAL_FAILURE(startAndWait());
        ASSERT_TRUE(waitUntil([] { return serviceLog().contains("[LIMIT] OBC disable: OK"); }, 30000))
            << serviceLog().toStdString();
        EXPECT_EQ(machineState().value("optimizedBatteryCharging"), QJsonValue(false));
        stop(service_);
        EXPECT_EQ(service_.exitCode(), 0);
        EXPECT_EQ(machineState().value("optimizedBatteryCharging"), QJsonValue(false)) << "after stop " << run;
    }
    EXPECT_FALSE(serviceLog().contains("[LIMIT] OBC restore")) << serviceLog().toStdString();

    EXPECT_EQ(removal(), 0);
    EXPECT_EQ(machineState().value("optimizedBatteryCharging"), QJsonValue(true));
    EXPECT_EQ(serviceLog().count("[LIMIT] OBC restore: OK"), 1) << serviceLog().toStdString();
    // The service owes nothing any more: the user may have switched it off since.
    QString said;
    ASSERT_EQ(
        runToEnd(testsupport::buildDir() + "/system/usr/bin/pmset", {"-a", "optimizebatterycharging", "0"}, &said), 0)
        << said.toStdString();
    EXPECT_EQ(removal(), 0);
    EXPECT_EQ(machineState().value("optimizedBatteryCharging"), QJsonValue(false));
    EXPECT_EQ(serviceLog().count("[LIMIT] OBC restore"), 1);
}

// On this Mac macOS's own limit can lead: the user's Advanced Control switch turned off at 90 makes
// the service report Smart System Mode to the application, and turned on again ends it.
TEST_F(NativeLimitProgram, TheAdvancedControlSwitchOffReportsSmartSystemMode) {
    ASSERT_NO_FATAL_FAILURE(standOnMainsAt(75));
    // The watcher connects once: the service must be listening before it starts.
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    const QString client = application_;
    Watcher application;
    application.start(client, 240);
    ASSERT_TRUE(application.waitForLine(QRegularExpression("^state .* smartSupported=1 smartActive=0"), 30000))
        << application.lines().join('\n').toStdString() << serviceLog().toStdString();

    ASSERT_TRUE(sendSettings(client, {"--limit", "90", "--advanced", "off"}));
    EXPECT_TRUE(application.waitForLine(QRegularExpression("^state limit=90 .* smartSupported=1 smartActive=1"), 30000))
        << application.lines().join('\n').toStdString() << serviceLog().toStdString();
    EXPECT_TRUE(serviceLog().contains(
        QStringLiteral("Force Advanced Control disabled — Smart System Mode will activate if supported.")));

    const qsizetype seen = application.lines().size();
    ASSERT_TRUE(sendSettings(client, {"--limit", "90", "--advanced", "on"}));
    const QRegularExpression advanced("^state limit=90 .* smartSupported=1 smartActive=0");
    EXPECT_TRUE(waitUntil(
        [&] {
            const QStringList since = application.lines().mid(seen);
            return std::any_of(since.begin(), since.end(),
                               [&](const QString& line) { return advanced.match(line).hasMatch(); });
        },
        30000))
        << application.lines().join('\n').toStdString();
}

// A meeting app keeps the Mac awake on battery while the system draws 25 W: within two ticks the
// application receives the service's drain notice naming it, and no second one in its cooldown.
TEST_F(NativeLimitProgram, RelaysTheDrainNoticeNamingTheAppThatKeepsTheMacAwake) {
    startMachine("apple-silicon", "0");
    ASSERT_TRUE(simctl({"charge", "95"}));
    ASSERT_TRUE(simctl({"unplug"}));
    ASSERT_TRUE(simctl({"load", "25"}));
    ASSERT_TRUE(simctl({"assert", "PreventUserIdleSystemSleep", "Meeting", "--process", "zoom.us", "--pid", "4242"}));
    startService();
    ASSERT_TRUE(waitUntil([] { return serviceLog().contains("[ENFORCE] 60s enforcement timer started."); }, 60000))
        << serviceLog().toStdString();
    Watcher application;
    application.start(signedApplicationClient(), 300);
    ASSERT_TRUE(simctl({"speed", "10"}));

    // The first tick comes 60 s after start; two ticks with room for a loaded machine.
    const QRegularExpression notice("^notice id=excessive_drain category=app.brenmoralix.notification.power_drain "
                                    "level=1 title=\"High Power Drain: [0-9.]+W\" body=\"zoom.us is consuming");
    ASSERT_TRUE(application.waitForLine(notice, 180000))
        << application.lines().join('\n').toStdString() << serviceLog().toStdString();

    // The drain report the record carries changes with each tick; after the next one there is still
    // one notice.
    const auto reports = [&] {
        QSet<QString> drains;
        for (const QString& line : application.linesStartingWith("state "))
            drains.insert(line.section(" drain=", 1));
        drains.remove(QString());
        return drains.size();
    };
    const int seen = reports();
    ASSERT_TRUE(waitUntil([&] { return reports() > seen; }, 120000)) << application.lines().join('\n').toStdString();
    EXPECT_EQ(application.linesStartingWith("notice id=excessive_drain").size(), 1)
        << application.lines().join('\n').toStdString();
}

} // namespace
