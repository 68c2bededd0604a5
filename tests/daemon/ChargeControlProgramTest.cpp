#include "BrenmoralixDaemon/control/ServiceLog.h"
#include "platform/paths/Paths.h"
#include "tests/support/SignedBundle.h"
#include "tests/support/TestRoot.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

// The real programs: the simulated Mac at high speed and the service, each a process of its own,
// under a private root. The test plays the person at the machine through the control tool, sends
// settings as the signed application does, and watches the battery.

namespace {

template <typename Predicate> bool waitUntil(Predicate done, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

// Runs a program to its end (bounded); its exit code, or -1 when it crashed or did not end in time.
int runToEnd(const QString& program, const QStringList& arguments, QString* output) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool finished = process.waitForFinished(30000);
    if (!finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    *output = QString::fromUtf8(process.readAll());
    return finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(15000))
        process.kill();
    process.waitForFinished(5000);
}

class ChargeControlProgram : public testing::Test {
protected:
    void SetUp() override {
        machine_.setProgram(testsupport::buildDir() + "/bin/brx-simmac");
        machine_.setArguments({"--profile", "apple-silicon", "--speed", "30"});
        machine_.start();
        ASSERT_TRUE(machine_.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([] { return QFileInfo::exists(platform::paths::simulatedMacSocket()); }, 10000));
    }

    void TearDown() override {
        stop(service_);
        stop(machine_);
    }

    void startService() {
        service_.setProgram(testsupport::buildDir() + "/Brenmoralix.app/Contents/MacOS/BrenmoralixDaemon");
        service_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service_.start();
        ASSERT_TRUE(service_.waitForStarted(10000));
    }

    static bool simctl(const QStringList& args, QString* out = nullptr) {
        QProcess process;
        process.start(testsupport::buildDir() + "/bin/brx-simctl", args);
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
            return false;
        }
        if (out)
            *out = QString::fromUtf8(process.readAllStandardOutput());
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
    static QJsonObject battery() {
        QString text;
        if (!simctl({"state"}, &text))
            return {};
        return QJsonDocument::fromJson(text.toUtf8()).object().value("battery").toObject();
    }
    static bool inhibited() { return battery().value("chargeInhibited").toBool(); }
    static double percent() { return battery().value("chargePercent").toDouble(); }
    // The test client in a bundle signed as the application, so the service takes its calls.
    QString signedApplicationClient() {
        QString error;
        const auto bundle =
            testsupport::makeSignedBundle(root_.path(), QStringLiteral(BRX_DAEMON_TEST_CLIENT),
                                          QStringLiteral("Brenmoralix"), testsupport::applicationIdentifier(), &error);
        EXPECT_TRUE(bundle.has_value()) << error.toStdString();
        return bundle ? bundle->executablePath : QString();
    }

    // Sends one settings record as the application would; true once the service has taken it.
    bool sendSettings(const QString& client, const QStringList& options) {
        QString output;
        const int status = runToEnd(client, options, &output);
        EXPECT_EQ(status, 0) << output.toStdString() << serviceLog().toStdString();
        return status == 0;
    }

    static QString serviceLog() {
        QFile file(ServiceLog::defaultDirectory() + QStringLiteral("/daemon.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    testsupport::TestRoot root_;
    QProcess machine_;
    QProcess service_;
};

TEST_F(ChargeControlProgram, HoldsTheSimulatedMacAtItsLimit) {
    // The battery waits (speed 0) until the service has put its limit on the SMC, so it cannot charge
    // past the limit while a slow machine is still starting the service.
    ASSERT_TRUE(simctl({"speed", "0"}));
    ASSERT_TRUE(simctl({"charge", "76"}));
    ASSERT_TRUE(simctl({"plug", "96"}));
    startService();
    ASSERT_TRUE(
        waitUntil([] { return serviceLog().contains(QStringLiteral("CHLS synced to stored limit 80%")); }, 60000))
        << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "30"}));

    // It charges to 80 and stops there, with charging inhibited on the SMC.
    ASSERT_TRUE(waitUntil([] { return inhibited(); }, 90000)) << serviceLog().toStdString();
    const double held = percent();
    EXPECT_GE(held, 80);
    EXPECT_LT(held, 82);

    // Below 78 on mains, charging resumes.
    ASSERT_TRUE(simctl({"charge", "77"}));
    ASSERT_TRUE(waitUntil([] { return !inhibited(); }, 30000)) << serviceLog().toStdString();

    // Another client holds the SMC: the service backs off and still stops at the limit.
    ASSERT_TRUE(simctl({"fault", "exclusive", "3"}));
    ASSERT_TRUE(waitUntil([] { return inhibited(); }, 90000)) << serviceLog().toStdString();
    const QString log = serviceLog();
    EXPECT_TRUE(log.contains(QStringLiteral("[HARDWARE] SMC exclusive access (attempt 1/6) — retrying in 0.20s")))
        << log.toStdString();
    EXPECT_GE(percent(), 80);

    stop(service_);
    EXPECT_EQ(service_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service_.exitCode(), 0);
}

TEST_F(ChargeControlProgram, FollowsTheSettingsTheApplicationSends) {
    const QString application = signedApplicationClient();
    // The battery stands still (speed 0) wherever an outcome depends on where it is when the service
    // acts, and charges fast (speed 60) only on the way to a level the service must stop at. So the
    // outcome does not depend on how quickly this machine starts the programs.
    ASSERT_TRUE(simctl({"speed", "0"}));
    // Above the default limit of 80 the service stops charging as soon as it starts. 87 is below the
    // recharge point (90 minus the hysteresis of 2) of the limit sent next.
    ASSERT_TRUE(simctl({"charge", "87"}));
    ASSERT_TRUE(simctl({"plug", "96"}));
    startService();
    ASSERT_TRUE(waitUntil([] { return inhibited(); }, 60000)) << serviceLog().toStdString();

    // A new limit of 90: the pass the record runs resumes charging at once, and the battery charges to
    // 90 and stops there.
    ASSERT_TRUE(sendSettings(application, {"--limit", "90"}));
    ASSERT_TRUE(waitUntil([] { return !inhibited(); }, 30000)) << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "60"}));
    ASSERT_TRUE(waitUntil([] { return inhibited(); }, 60000)) << serviceLog().toStdString();
    EXPECT_GE(percent(), 90);
    EXPECT_LT(percent(), 91);
    EXPECT_TRUE(serviceLog().contains(QStringLiteral("Settings update request received. Validating...")));

    // A temporary override charges past the limit; switched off halfway, it gives way to the limit at once.
    ASSERT_TRUE(sendSettings(application, {"--limit", "90", "--override", "on"}));
    ASSERT_TRUE(waitUntil([] { return !inhibited(); }, 30000)) << serviceLog().toStdString();
    ASSERT_TRUE(waitUntil([] { return percent() >= 92; }, 60000)) << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "0"}));
    const double halfway = percent();
    ASSERT_TRUE(sendSettings(application, {"--limit", "90", "--override", "off"}));
    ASSERT_TRUE(waitUntil([] { return inhibited(); }, 30000)) << serviceLog().toStdString();
    EXPECT_EQ(percent(), halfway);

    // Left on, it tops up to 100, where the service ends it by itself.
    ASSERT_TRUE(simctl({"charge", "98.5"}));
    ASSERT_TRUE(sendSettings(application, {"--limit", "90", "--override", "on"}));
    ASSERT_TRUE(waitUntil([] { return !inhibited(); }, 30000)) << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "60"}));
    ASSERT_TRUE(waitUntil([] { return percent() >= 100; }, 60000)) << serviceLog().toStdString();
    // The service may see the full battery only at its next reading.
    ASSERT_TRUE(waitUntil([] { return inhibited(); }, 30000)) << serviceLog().toStdString();

    // The application switches it off; from below the recharge point the battery charges back to 90
    // and stops there. The service notices the lower charge at its next reading.
    ASSERT_TRUE(simctl({"speed", "0"}));
    ASSERT_TRUE(sendSettings(application, {"--limit", "90", "--override", "off"}));
    EXPECT_TRUE(inhibited());
    ASSERT_TRUE(simctl({"charge", "87"}));
    ASSERT_TRUE(waitUntil([] { return !inhibited(); }, 30000)) << serviceLog().toStdString();
    ASSERT_TRUE(simctl({"speed", "60"}));
    ASSERT_TRUE(waitUntil([] { return inhibited(); }, 60000)) << serviceLog().toStdString();
    EXPECT_GE(percent(), 90);
    EXPECT_LT(percent(), 91);
}

} // namespace
