#include "Brenmoralix/frame/SettingsPageModel.h"
#include "Brenmoralix/shell/SettingsBinding.h"
#include "Brenmoralix/shell/XPCClient.h"
#include "tests/app/MachineAndService.h"

#include "core/model/BatteryModel.h"
#include "core/model/ModelEnums.h"
#include "core/services/BatteryHardwareService.h"

#include <gtest/gtest.h>

#include <QJsonObject>

// The settings page's view model against the real service and the simulated Mac: the limit, a
// profile and the recharge buffer chosen on the page reach the service and the battery follows; the
// SMC health card shows what the service reads from the machine's SMC, and its failure.
//
// The service serves only the signed application, so the test runs itself again from a bundle
// signed like the application.
namespace {

using e2e::chargeInhibited;
using e2e::chargePercent;
using e2e::serviceLog;
using e2e::simctl;
using e2e::waitFor;

class SettingsEndToEndTest : public e2e::SignedApplicationTest {
protected:
    SettingsEndToEndTest() : SignedApplicationTest(200000) {}
};

TEST_F(SettingsEndToEndTest, TheLimitProfileAndBufferReachTheBatteryAndTheSmcCardShowsTheMachine) {
    if (!runsSigned())
        return;
    ASSERT_NO_FATAL_FAILURE(startOnMains(84));
    BatteryModel model(std::make_unique<XPCClient>(), std::make_unique<BatteryHardwareService>());
    SettingsPageModel page;
    SettingsBinding binding(model, nullptr, nullptr, {}, page);
    page.appeared();

    ASSERT_TRUE(waitFor([&] { return model.service()->isDaemonConnected(); }, 15000))
        << "the service never accepted the signed application\n"
        << serviceLog();
    // Above the default limit of 80 charging is off.
    ASSERT_TRUE(waitFor(chargeInhibited, 30000)) << serviceLog();

    // A limit of 87 from the slider: 84 is below its recharge point (87 - 2), the battery charges to it.
    page.editLimit(87);
    EXPECT_TRUE(waitFor([&] { return page.thresholdValue() == QStringLiteral("87%"); }, 5000));
    ASSERT_TRUE(simctl({QStringLiteral("speed"), QStringLiteral("120")}));
    ASSERT_TRUE(waitFor([] { return chargePercent() >= 86.5; }, 60000))
        << "the battery never reached 87 %, it is at " << chargePercent() << "\n"
        << serviceLog();
    ASSERT_TRUE(waitFor(chargeInhibited, 30000)) << serviceLog();

    // The balanced profile: 90, whose recharge point 88 is above the battery's 87.
    page.chooseProfile(static_cast<int>(ChargeProfile::balanced));
    EXPECT_EQ(model.settings()->customChargeLimit(), 90);
    ASSERT_TRUE(waitFor([] { return chargePercent() >= 89.5; }, 60000))
        << "the battery never reached 90 %, it is at " << chargePercent() << "\n"
        << serviceLog();
    ASSERT_TRUE(waitFor(chargeInhibited, 30000)) << serviceLog();
    ASSERT_TRUE(simctl({QStringLiteral("speed"), QStringLiteral("0")}));

    // A relaxed buffer (8): at 85 the battery waits, as 85 is above 90 - 8.
    page.chooseSailingMode(static_cast<int>(SailingBandMode::wide));
    EXPECT_EQ(model.settings()->customHysteresis(), 8);
    EXPECT_TRUE(waitFor(
        [&] { return page.bufferLine() == QStringLiteral("Charging resumes when battery drops to 82%"); }, 5000));
    // Give the debounced push time to reach the service before the battery moves.
    ASSERT_TRUE(waitFor([&] { return model.commands()->lastSettingsPushDate().has_value(); }, 10000));
    const auto pushed = model.commands()->lastSettingsPushDate();
    ASSERT_TRUE(waitFor([&] { return model.commands()->lastSettingsPushDate() != pushed; }, 10000))
        << "the buffer was never sent";
    ASSERT_TRUE(simctl({QStringLiteral("charge"), QStringLiteral("85")}));
    ASSERT_TRUE(simctl({QStringLiteral("run-for"), QStringLiteral("120")}));
    EXPECT_TRUE(waitFor(chargeInhibited, 10000));
    EXPECT_FALSE(waitFor([] { return !chargeInhibited(); }, 4000)) << "charging resumed above the buffer";

    // A tight buffer (2): 85 is below 88, charging resumes.
    page.chooseSailingMode(static_cast<int>(SailingBandMode::tight));
    EXPECT_TRUE(waitFor([] { return !chargeInhibited(); }, 30000)) << serviceLog();

    // SMC health: the machine's SMC through the service, then the same SMC held by another client.
    page.headerClicked(int(Qt::AltModifier));
    ASSERT_TRUE(page.showAdvancedDiagnostics());
    page.diagnosticsAppeared();
    EXPECT_EQ(page.smcTitle(), QStringLiteral("Checking SMC connection..."));
    ASSERT_TRUE(waitFor([&] { return page.smcKind() != QStringLiteral("checking"); }, 15000));
    EXPECT_EQ(page.smcTitle(), QStringLiteral("SMC: Connected")) << page.smcDetail().toStdString();
    EXPECT_TRUE(page.smcDetail().startsWith(QStringLiteral("Charge limit: "))) << page.smcDetail().toStdString();

    ASSERT_TRUE(simctl({QStringLiteral("fault"), QStringLiteral("exclusive"), QStringLiteral("1000")}));
    page.diagnosticsAppeared();
    ASSERT_TRUE(waitFor([&] { return page.smcKind() != QStringLiteral("checking"); }, 15000));
    EXPECT_EQ(page.smcTitle(), QStringLiteral("SMC: Not accessible"));
    EXPECT_FALSE(page.smcDetail().isEmpty());
    ASSERT_TRUE(simctl({QStringLiteral("fault"), QStringLiteral("clear")}));
}

} // namespace
