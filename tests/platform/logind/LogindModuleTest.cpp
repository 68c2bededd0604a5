/*
 * Loads the logind layers from a module at run time and checks both outcomes: a module that is
 * there gives objects from its makers, and a missing one leaves a reason, with
 * absentLogindLayers() supplying substitutes that refuse or answer with nothing.
 */
#include "platform/clock/Scheduler.h"
#include "platform/logind/LogindLayers.h"
#include "tools/harness/EventLoopWait.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::logind;

TEST(LogindModuleTest, TheModuleBesideTheServiceGivesEveryLayer) {
    QString why;
    const std::optional<LogindLayers> layers = loadLogindLayers(QStringLiteral(BRX_LOGIND_MODULE), &why);
    ASSERT_TRUE(layers) << why.toStdString();
    // No logind is started here, so the test asks just that the makers return an object, not that
    // it works.
    EXPECT_TRUE(layers->makeSystemPower({}));
    EXPECT_TRUE(layers->makeReadings());
    EXPECT_TRUE(layers->makeConsoleUser());
    EXPECT_TRUE(layers->makePowerAssertions({}));
}

// Without the module: why, for the log, and layers that give nothing and harm nothing.
TEST(LogindModuleTest, WithoutTheModuleThereAreNoSleepNoticesAndNoListing) {
    QString why;
    EXPECT_FALSE(loadLogindLayers(QStringLiteral("/nonexistent/brx-logind.so"), &why));
    EXPECT_FALSE(why.isEmpty());

    const LogindLayers absent = absentLogindLayers();
    const auto systemPower = absent.makeSystemPower({});
    EXPECT_FALSE(systemPower->registerForSystemPower([](std::uint32_t, std::int64_t) {}));
    systemPower->allowPowerChange(1);
    bool answered = false;
    std::optional<QString> listing = QStringLiteral("unset");
    // The test does not keep the readings object, yet the answer still has to arrive, and after
    // the call has returned.
    absent.makeReadings()->assertionListing(platform::Scheduler::shared(), [&](std::optional<QString> text) {
        answered = true;
        listing = std::move(text);
    });
    EXPECT_FALSE(answered);
    ASSERT_TRUE(harness::waitFor([&] { return answered; }, 30000));
    EXPECT_FALSE(listing);
    // Nobody at the console and no change notices: the service looks again itself.
    const auto consoleUser = absent.makeConsoleUser();
    EXPECT_FALSE(consoleUser->consoleUser());
    EXPECT_FALSE(consoleUser->consoleAccount());
    EXPECT_FALSE(consoleUser->setChangeHandler([] {}));
    platform::power::AssertionId id = 0;
    // Any status but success will do; which one is left open.
    EXPECT_NE(absent.makePowerAssertions({})->create(platform::power::kAssertionPreventUserIdleSystemSleep,
                                                     QStringLiteral("Calibration"), id),
              platform::kIOReturnSuccess);
}

} // namespace
