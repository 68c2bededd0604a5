#include "Brenmoralix/frame/MenuBarPanelModel.h"
#include "Brenmoralix/shell/ModelPanelBinding.h"
#include "Brenmoralix/shell/XPCClient.h"
#include "tests/app/MachineAndService.h"

#include "core/model/BatteryModel.h"
#include "core/services/BatteryHardwareService.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonObject>

#include <cmath>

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

} // namespace
