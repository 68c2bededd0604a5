#include "Brenmoralix/frame/MenuBarPanelModel.h"
#include "Brenmoralix/shell/ModelPanelBinding.h"
#include "Brenmoralix/shell/XPCClient.h"
#include "tests/support/SignedBundle.h"
#include "tests/support/TestRoot.h"

#include "core/model/BatteryModel.h"
#include "core/services/BatteryHardwareService.h"
#include "platform/identity/CodeSignature.h"
#include "platform/paths/Paths.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <cmath>
#include <functional>
#include <iostream>

// The whole road of one request against the real programs: the panel's slider goes to 90, the model
// pushes its settings, the service takes the limit and the simulated Mac's battery charges to 90 and
// stays there.
//
// The service serves only the signed application, so the test runs as one: started from the build
// folder, it copies itself into a bundle signed like the application and runs the same test there.
namespace {

QString program(const QString& relative) {
    return testsupport::buildDir() + QLatin1Char('/') + relative;
}

bool runsFromBundle() {
    return platform::identity::enclosingBundle(QCoreApplication::applicationFilePath()).has_value();
}

// Runs the control tool of the simulated Mac; its standard output, or nothing when it failed.
std::optional<QByteArray> simctl(const QStringList& arguments) {
    QProcess tool;
    tool.start(program(QStringLiteral("bin/brx-simctl")), arguments);
    if (!tool.waitForFinished(15000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return std::nullopt;
    return tool.readAllStandardOutput();
}

QJsonObject battery() {
    const auto state = simctl({QStringLiteral("state")});
    return state ? QJsonDocument::fromJson(*state).object().value(QStringLiteral("battery")).toObject() : QJsonObject{};
}

double chargePercent() {
    return battery().value(QStringLiteral("chargePercent")).toDouble();
}

bool chargeInhibited() {
    return battery().value(QStringLiteral("chargeInhibited")).toBool();
}

std::string serviceLog() {
    QFile file(platform::paths::logsDir(platform::paths::Domain::Service) + QStringLiteral("/Brenmoralix/daemon.log"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("(no service log)");
}

// Handles events until `condition` holds or `timeoutMs` pass; whether it held.
bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    return true;
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!runsFromBundle())
            return;
        // The battery stands still until the test lets it charge, so where it stands when the service
        // acts does not depend on how quickly this machine starts the programs.
        ASSERT_TRUE(simctl({QStringLiteral("start"), QStringLiteral("--profile"), QStringLiteral("apple-silicon"),
                            QStringLiteral("--speed"), QStringLiteral("0")}))
            << "the simulated Mac did not start";
        machineStarted = true;
        ASSERT_TRUE(simctl({QStringLiteral("charge"), QStringLiteral("84")}));
        ASSERT_TRUE(simctl({QStringLiteral("plug"), QStringLiteral("96")}));

        // The service's own log file tells what it did; its echo on standard output is not needed.
        daemon.setStandardOutputFile(QProcess::nullDevice());
        daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        daemon.start(program(QStringLiteral("Brenmoralix.app/Contents/MacOS/BrenmoralixDaemon")), {});
        ASSERT_TRUE(daemon.waitForStarted(10000));
    }

    void TearDown() override {
        if (daemon.state() != QProcess::NotRunning) {
            daemon.terminate();
            if (!daemon.waitForFinished(10000)) {
                daemon.kill();
                daemon.waitForFinished(5000);
            }
        }
        if (machineStarted)
            simctl({QStringLiteral("stop")});
    }

    // Copies this test program into a bundle signed as the application, runs the current test there
    // and reports its result as this test's.
    void runInSignedBundle() {
        QString error;
        const auto bundle =
            testsupport::makeSignedBundle(root.path(), QCoreApplication::applicationFilePath(),
                                          QStringLiteral("Brenmoralix"), testsupport::applicationIdentifier(), &error);
        ASSERT_TRUE(bundle) << error.toStdString();

        const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(bundle->executablePath,
                    {QStringLiteral("--gtest_filter=%1.%2")
                         .arg(QString::fromUtf8(test.test_suite_name()), QString::fromUtf8(test.name()))});
        ASSERT_TRUE(child.waitForStarted(10000));
        const bool finished = child.waitForFinished(kSignedRunTimeoutMs);
        if (!finished) {
            child.kill();
            child.waitForFinished(5000);
        }
        const QString output = QString::fromUtf8(child.readAll());
        std::cout << output.toStdString() << std::flush;

        ASSERT_TRUE(finished) << "the signed run did not finish in time";
        ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << "the signed run crashed";
        ASSERT_EQ(child.exitCode(), 0) << "the signed run failed (its output is above)";
        const qsizetype skipped = output.indexOf(QStringLiteral("Skipped\n"));
        if (skipped >= 0) {
            const qsizetype from = skipped + 8;
            GTEST_SKIP() << output.mid(from, output.indexOf(QStringLiteral("[  SKIPPED ]"), from) - from)
                                .trimmed()
                                .toStdString();
        }
        EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << "the signed run ran no test";
    }

    // Longer than the waits of the signed run together, shorter than the test's own time limit.
    static constexpr int kSignedRunTimeoutMs = 200000;

    testsupport::TestRoot root;
    bool machineStarted = false;
    QProcess daemon;
};

TEST_F(EndToEndTest, TheSliderAtNinetyMakesTheServiceChargeToNinetyAndHold) {
    if (!runsFromBundle()) {
        runInSignedBundle();
        return;
    }
    BatteryModel model(std::make_unique<XPCClient>(), std::make_unique<BatteryHardwareService>());
    MenuBarPanelModel panel;
    ModelPanelBinding binding(model, panel);

    ASSERT_TRUE(waitFor([&] { return model.isDaemonConnected(); }, 15000))
        << "the service never accepted the signed application\n"
        << serviceLog();
    // The panel shows the machine's own charge, read by the application's battery reader.
    EXPECT_TRUE(waitFor([&] { return std::abs(panel.percentage() - 84) < 2; }, 15000)) << panel.percentage();
    // Above the service's default limit of 80, charging is off; 84 is below the recharge point (90
    // minus the hysteresis of 2) of the limit chosen next.
    ASSERT_TRUE(waitFor(chargeInhibited, 30000)) << serviceLog();

    panel.setChargeLimitFromSlider(90);
    EXPECT_EQ(model.customChargeLimit(), 90);
    // A fast machine from here: one real second is two simulated minutes, so a few points charge in
    // seconds.
    ASSERT_TRUE(simctl({QStringLiteral("speed"), QStringLiteral("120")}));

    ASSERT_TRUE(waitFor([] { return chargePercent() >= 89.5; }, 60000))
        << "the battery never reached 90 %, it is at " << chargePercent() << "\n"
        << serviceLog();

    // Held: half an hour of simulated time later it is still at the limit, charging switched off.
    ASSERT_TRUE(simctl({QStringLiteral("speed"), QStringLiteral("0")}));
    ASSERT_TRUE(simctl({QStringLiteral("run-for"), QStringLiteral("1800")}));
    EXPECT_TRUE(waitFor(chargeInhibited, 30000)) << serviceLog();
    const double held = chargePercent();
    EXPECT_LE(held, 91.0);
    EXPECT_GE(held, 89.0);
    EXPECT_EQ(model.customChargeLimit(), 90);
    EXPECT_EQ(panel.limitLabel(), QStringLiteral("90%"));

    // The thermal state reaches the panel only in the service's state: a warmer machine shows there.
    ASSERT_TRUE(simctl({QStringLiteral("thermal"), QStringLiteral("fair")}));
    EXPECT_TRUE(waitFor([&] { return panel.inputs().thermalState == QStringLiteral("Fair"); }, 30000))
        << panel.inputs().thermalState.toStdString();
}

} // namespace
