#include "Brenmoralix/pages/control/AutomationBinding.h"
#include "Brenmoralix/pages/control/AutomationPageModel.h"
#include "Brenmoralix/pages/control/CalibrationBinding.h"
#include "Brenmoralix/pages/control/CalibrationPageModel.h"
#include "Brenmoralix/pages/control/ScheduleBinding.h"
#include "Brenmoralix/pages/control/SchedulePageModel.h"
#include "Brenmoralix/shell/XPCClient.h"
#include "tests/app/MachineAndService.h"

#include "core/model/BatteryModel.h"
#include "core/services/BatteryHardwareService.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

#include <ctime>

// The charge-control pages' view models against the real service and the simulated Mac: a routine
// from the schedule page holds the battery at its limit, a discharge from the automation card drives
// the battery down, and a calibration started from its page runs until it is cancelled.
//
// The service serves only the signed application, so the test runs itself again from a bundle
// signed like the application.
namespace {

using e2e::battery;
using e2e::chargeInhibited;
using e2e::chargePercent;
using e2e::serviceLog;
using e2e::simctl;
using e2e::waitFor;

class ControlPagesEndToEndTest : public e2e::SignedApplicationTest {
protected:
    ControlPagesEndToEndTest() : SignedApplicationTest(200000) {}

    std::unique_ptr<BatteryModel> makeModel() {
        BatteryModelCollaborators collaborators;
        collaborators.preferences = preferences;
        auto model = std::make_unique<BatteryModel>(std::make_unique<XPCClient>(),
                                                    std::make_unique<BatteryHardwareService>(), collaborators);
        // The service's start and its first check of this program's code: the sanitizers' build on a
        // loaded machine takes most of a minute for them.
        EXPECT_TRUE(waitFor([&] { return model->service()->isDaemonConnected(); }, 90000))
            << "the service never accepted the signed application\n"
            << serviceLog();
        return model;
    }

    std::shared_ptr<platform::MemoryPreferences> preferences = std::make_shared<platform::MemoryPreferences>();
};

// The application's local time set to half past one at night, well inside the night routine's
// 23:00 to 07:00: the zone is chosen from the present hour, so the rule holds whenever the test runs.
void setNightTimeZone() {
    const int utcHour = QDateTime::currentDateTimeUtc().time().hour();
    int offset = (1 - utcHour + 24) % 24;
    if (offset > 12)
        offset -= 24;
    // The zone names of the tz database count the other way: Etc/GMT-3 is three hours ahead of UTC.
    const QByteArray zone = "Etc/GMT" + QByteArray(offset > 0 ? "-" : "+") + QByteArray::number(std::abs(offset));
    qputenv("TZ", zone);
    tzset();
}

TEST_F(ControlPagesEndToEndTest, TheNightRoutineTappedTwiceIsOneRuleThatHoldsTheBatteryAtItsLimit) {
    if (!runsSigned())
        return;
    setNightTimeZone();
    ASSERT_EQ(QTime::currentTime().hour(), 1);
    ASSERT_NO_FATAL_FAILURE(startOnMains(45));
    const auto model = makeModel();
    SchedulePageModel page;
    ScheduleBinding binding(*model, page);
    page.appeared();

    page.applyPreset(QStringLiteral("Night Mode"));
    page.applyPreset(QStringLiteral("Night Mode"));
    // The list is written once the burst of edits is over.
    ASSERT_TRUE(
        waitFor([&] { return preferences->bytesValue(ChargeScheduleManager::kDefaultsKey).has_value(); }, 30000));
    const auto stored = preferences->bytesValue(ChargeScheduleManager::kDefaultsKey);
    ASSERT_TRUE(stored);
    const QJsonArray rules = QJsonDocument::fromJson(*stored).array();
    ASSERT_EQ(rules.size(), 1);
    EXPECT_EQ(rules.at(0).toObject().value(QStringLiteral("name")).toString(), "Night Mode");

    // In force at once: the header names it and the limit becomes the rule's.
    ASSERT_TRUE(waitFor([&] { return page.hasActiveRule(); }, 30000));
    EXPECT_EQ(page.headerLine(), "Active rule: Night Mode — 50% limit");
    ASSERT_TRUE(waitFor([&] { return model->settings()->customChargeLimit() == 50; }, 30000));
    // The service puts the rule's limit on the SMC; only then does the battery's time move, so that a
    // service slow to act cannot let it charge past the limit.
    ASSERT_TRUE(waitFor([] { return battery().value(QStringLiteral("hardwareLimit")).toInt() == 50; }, 60000))
        << battery().value(QStringLiteral("hardwareLimit")).toInt() << "\n"
        << serviceLog();
    // An hour on the charger: the battery reaches the limit and stops there, and the service switches
    // charging off.
    ASSERT_TRUE(simctl({QStringLiteral("run-for"), QStringLiteral("3600")}));
    EXPECT_GE(chargePercent(), 49.5) << "the battery never reached 50 %\n" << serviceLog();
    ASSERT_TRUE(waitFor(chargeInhibited, 60000)) << serviceLog();
    // Held: half an hour later it is still there.
    ASSERT_TRUE(simctl({QStringLiteral("run-for"), QStringLiteral("1800")}));
    EXPECT_LE(chargePercent(), 51.5) << "the battery went past the rule's limit";
    EXPECT_TRUE(chargeInhibited()) << serviceLog();
}

TEST_F(ControlPagesEndToEndTest, ADischargeFromTheCardDrivesTheBatteryDownAndShowsItsProgress) {
    if (!runsSigned())
        return;
    ASSERT_NO_FATAL_FAILURE(startOnMains(70));
    const auto model = makeModel();
    AutomationPageModel page;
    AutomationBinding binding(*model, page);
    ASSERT_TRUE(waitFor([&] { return std::abs(page.inputs().percentage - 70) < 2; }, 15000));
    page.appeared();
    EXPECT_EQ(page.target(), 65);
    page.editTarget(60);
    page.startDischarge();
    ASSERT_TRUE(waitFor([&] { return page.dischargeActive(); }, 15000)) << serviceLog();
    EXPECT_EQ(page.runningTargetLine(), "Target: 60%");

    ASSERT_TRUE(simctl({QStringLiteral("speed"), QStringLiteral("120")}));
    ASSERT_TRUE(waitFor([&] { return page.progress() > 0.2; }, 60000))
        << "the card's progress stayed at " << page.progress() << " with the battery at " << chargePercent() << "\n"
        << serviceLog();
    EXPECT_LT(chargePercent(), 69);
    EXPECT_EQ(page.currentLine(),
              QStringLiteral("Current: %1%").arg(automationPage::wholeCharge(page.inputs().percentage)));

    page.cancelDischargeRequested();
    ASSERT_TRUE(waitFor([&] { return !page.dischargeActive(); }, 15000)) << serviceLog();
}

TEST_F(ControlPagesEndToEndTest, ACalibrationStartedFromThePageRunsUntilCancelled) {
    if (!runsSigned())
        return;
    ASSERT_NO_FATAL_FAILURE(startOnMains(60));
    const auto model = makeModel();
    CalibrationPageModel page;
    CalibrationBinding binding(*model, nullptr, page);
    page.appeared();
    ASSERT_FALSE(page.active());
    ASSERT_TRUE(page.canStart());

    page.startRequested();
    ASSERT_TRUE(waitFor([&] { return page.active(); }, 20000))
        << "the page never showed the run; error: " << page.errorText().toStdString() << "\n"
        << serviceLog();
    EXPECT_FALSE(page.phaseTitle().isEmpty());
    EXPECT_TRUE(page.errorText().isEmpty());

    page.cancelRequested();
    ASSERT_TRUE(waitFor([&] { return !page.active(); }, 20000)) << serviceLog();
    EXPECT_TRUE(page.cancelError().isEmpty());
}

} // namespace
