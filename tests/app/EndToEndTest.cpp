#include "Brenmoralix/frame/MenuBarPanelModel.h"
#include "Brenmoralix/shell/DaemonConnector.h"
#include "Brenmoralix/shell/ModelPanelBinding.h"
#include "Brenmoralix/shell/XPCClient.h"
#include "tests/app/MachineAndService.h"
#include "tests/core/services/LogCapture.h"

#include "core/model/BatteryModel.h"
#include "core/services/BatteryHardwareService.h"
#include "platform/identity/StaticCode.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonObject>

#include <atomic>
#include <cmath>
#include <future>

// The whole road of one request against the real programs: the panel's slider goes to 90, the model
// pushes its settings, the service takes the limit and the simulated Mac's battery charges to 90 and
// stays there.
//
// The service serves only the signed application, so the test runs as one: started from the build
// folder, it copies itself into a bundle signed like the application and runs the same test there.
namespace {

using e2e::chargeInhibited;
using e2e::chargePercent;
using e2e::serviceLog;
using e2e::simctl;
using e2e::waitFor;

class EndToEndTest : public e2e::SignedApplicationTest {
protected:
    EndToEndTest() : SignedApplicationTest(200000) {}
};

TEST_F(EndToEndTest, TheSliderAtNinetyMakesTheServiceChargeToNinetyAndHold) {
    if (!runsSigned())
        return;
    ASSERT_NO_FATAL_FAILURE(startOnMains(84));
    BatteryModel model(std::make_unique<XPCClient>(), std::make_unique<BatteryHardwareService>());
    MenuBarPanelModel panel;
    ModelPanelBinding binding(model, panel);

    ASSERT_TRUE(waitFor([&] { return model.service()->isDaemonConnected(); }, 15000))
        << "the service never accepted the signed application\n"
        << serviceLog();
    // The panel shows the machine's own charge, read by the application's battery reader.
    EXPECT_TRUE(waitFor([&] { return std::abs(panel.percentage() - 84) < 2; }, 15000)) << panel.percentage();
    // Above the service's default limit of 80, charging is off; 84 is below the recharge point (90
    // minus the hysteresis of 2) of the limit chosen next.
    ASSERT_TRUE(waitFor(chargeInhibited, 30000)) << serviceLog();

    panel.setChargeLimitFromSlider(90);
    EXPECT_EQ(model.settings()->customChargeLimit(), 90);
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
    EXPECT_EQ(model.settings()->customChargeLimit(), 90);
    EXPECT_EQ(panel.limitLabel(), QStringLiteral("90%"));

    // The thermal state reaches the panel only in the service's state: a warmer machine shows there.
    ASSERT_TRUE(simctl({QStringLiteral("thermal"), QStringLiteral("fair")}));
    EXPECT_TRUE(waitFor([&] { return panel.inputs().thermalState == QStringLiteral("Fair"); }, 30000))
        << panel.inputs().thermalState.toStdString();
}

// The anchor installed with the application is what proves which program serves the socket:
// without it the application talks to no service, not even its own, and says why.
TEST_F(EndToEndTest, WithoutItsTrustAnchorTheApplicationTalksToNoService) {
    if (!runsSigned())
        return;
    ASSERT_NO_FATAL_FAILURE(startOnMains(84));
    // What one connection of the application makes of the service: its protocol version, or none
    // once the connection ended.
    const auto protocolVersion = [] {
        auto outcome = std::make_shared<std::promise<std::optional<qint64>>>();
        auto settled = std::make_shared<std::atomic<bool>>(false);
        auto settle = [outcome, settled](std::optional<qint64> version) {
            if (!settled->exchange(true)) // the first word counts: an answer, then the end
                outcome->set_value(version);
        };
        const std::unique_ptr<DaemonConnector> connector = makeIpcDaemonConnector();
        const std::shared_ptr<DaemonLink> link = connector->connect({{}, {}, [settle] { settle(std::nullopt); }});
        link->proxy([settle](const platform::ipc::Error&) { settle(std::nullopt); })
            ->getProtocolVersion([settle](qint64 version) { settle(version); });
        auto future = outcome->get_future();
        return future.wait_for(std::chrono::seconds(60)) == std::future_status::ready ? future.get() : std::nullopt;
    };
    // The service takes a moment to listen after it starts.
    ASSERT_TRUE(waitFor([&] { return protocolVersion() == kBrenmoralixProtocolVersion; }, 30000))
        << "the service never answered the signed application\n"
        << serviceLog();

    const auto refusals = [] {
        const QString log = QString::fromStdString(serviceLog());
        return log.count(QStringLiteral("XPC rejected"));
    };
    const qsizetype refusedBefore = refusals();

    // Moved out, the anchor leaves the bundle's seal broken too, which the service would refuse: the
    // application must end the connection before the service hears a word from it.
    const QString anchor = platform::identity::installedTrustAnchorPath();
    ASSERT_TRUE(QFile::rename(anchor, anchor + QStringLiteral(".away")));
    LogCapture log;
    EXPECT_EQ(protocolVersion(), std::nullopt);
    EXPECT_TRUE(log.contains(QStringLiteral("[XPC] No trust anchor to verify the daemon"), QtWarningMsg));
    EXPECT_EQ(refusals(), refusedBefore) << serviceLog();
    QFile::rename(anchor + QStringLiteral(".away"), anchor);
}

} // namespace
