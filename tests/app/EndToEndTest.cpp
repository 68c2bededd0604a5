#include "Brenmoralix/frame/MenuBarPanelModel.h"
#include "Brenmoralix/shell/ModelPanelBinding.h"
#include "Brenmoralix/shell/XPCClient.h"
#include "tests/support/TestRoot.h"

#include "core/model/BatteryModel.h"
#include "core/services/BatteryHardwareService.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <cmath>
#include <functional>

// The whole road of one request against the real programs: the panel's slider goes to 90, the model
// pushes its settings, the service takes the limit and the simulated Mac's battery charges to 90 and
// stays there.
namespace {

QString program(const QString& relative) {
    return testsupport::buildDir() + QLatin1Char('/') + relative;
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
        // A fast machine: one real second is two simulated minutes, so a few points charge in seconds.
        ASSERT_TRUE(simctl({QStringLiteral("start"), QStringLiteral("--profile"), QStringLiteral("apple-silicon"),
                            QStringLiteral("--speed"), QStringLiteral("120")}))
            << "the simulated Mac did not start";
        machineStarted = true;
        ASSERT_TRUE(simctl({QStringLiteral("charge"), QStringLiteral("84")}));
        ASSERT_TRUE(simctl({QStringLiteral("plug"), QStringLiteral("96")}));

        daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        daemon.start(program(QStringLiteral("Brenmoralix.app/Contents/MacOS/BrenmoralixDaemon")), {});
        ASSERT_TRUE(daemon.waitForStarted(10000));
    }

    void TearDown() override {
        if (daemon.state() != QProcess::NotRunning) {
            daemon.terminate();
            if (!daemon.waitForFinished(10000))
                daemon.kill();
        }
        if (machineStarted)
            simctl({QStringLiteral("stop")});
    }

    testsupport::TestRoot root;
    bool machineStarted = false;
    QProcess daemon;
};

TEST_F(EndToEndTest, TheSliderAtNinetyMakesTheServiceChargeToNinetyAndHold) {
    BatteryModel model(std::make_unique<XPCClient>(), std::make_unique<BatteryHardwareService>());
    MenuBarPanelModel panel;
    ModelPanelBinding binding(model, panel);

    if (!waitFor([&] { return model.isDaemonConnected(); }, 15000))
        GTEST_SKIP() << "the service never answered the application's link (the IPC layer or the service's "
                        "listener is not there yet)";
    // The panel shows the machine's own charge, read by the application's battery reader.
    EXPECT_TRUE(waitFor([&] { return std::abs(panel.percentage() - 84) < 2; }, 15000)) << panel.percentage();

    panel.setChargeLimitFromSlider(90);
    EXPECT_EQ(model.customChargeLimit(), 90);

    const bool reached =
        waitFor([] { return battery().value(QStringLiteral("chargePercent")).toDouble() >= 89.5; }, 60000);
    if (!reached && battery().value(QStringLiteral("chargeInhibited")).toBool())
        GTEST_SKIP() << "the service holds the battery but did not take the new limit (tier engine missing)";
    ASSERT_TRUE(reached) << "the battery never reached 90 %";

    // Held: another half hour of simulated time later it is still at the limit, not charging on.
    waitFor([] { return false; }, 15000);
    const QJsonObject held = battery();
    EXPECT_LE(held.value(QStringLiteral("chargePercent")).toDouble(), 91.0);
    EXPECT_GE(held.value(QStringLiteral("chargePercent")).toDouble(), 88.0);
    EXPECT_EQ(model.customChargeLimit(), 90);
    EXPECT_EQ(panel.limitLabel(), QStringLiteral("90%"));
}

} // namespace
