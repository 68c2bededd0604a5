#include "BrenmoralixDaemon/control/ServiceLog.h"
#include "platform/paths/Paths.h"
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
// under a private root. The test plays the person at the machine through the control tool and
// watches the battery.

namespace {

template <typename Predicate> bool waitUntil(Predicate done, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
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
    static QString serviceLog() {
        QFile file(ServiceLog::defaultDirectory() + QStringLiteral("/daemon.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    testsupport::TestRoot root_;
    QProcess machine_;
    QProcess service_;
};

TEST_F(ChargeControlProgram, HoldsTheSimulatedMacAtItsLimit) {
    ASSERT_TRUE(simctl({"charge", "76"}));
    ASSERT_TRUE(simctl({"plug", "96"}));
    startService();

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

} // namespace
