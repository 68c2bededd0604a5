/*
 * Tests the automation page in three layers: the free functions that work out the slider's range,
 * the progress and the texts, the page model fed with plain inputs, and the binding that carries a
 * battery model's changes to the page. The inputs must be set before the page appears, since the
 * starting target is taken from the charge. Progress depends on the charge at which the discharge
 * began, so the order of the updates matters.
 */
#include "Brenmoralix/pages/control/AutomationPageModel.h"
#include "Brenmoralix/pages/control/AutomationBinding.h"

#include "tests/core/model/ModelFakes.h"

#include "platform/calendar/MemoryEventStore.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace {

using namespace automationPage;

// The charge counts in whole percent, cut and not rounded: 80.6 is taken as 80, so the slider ends
// at 79 and starts at 75, five below. At 22 the same step would give 17, which is raised to the
// lowest target of 20. From 20.9 downwards there is no target below the charge, and the range
// shrinks to 20 alone.
TEST(DischargeCard, TheSliderStaysBelowTheChargeAndSaysWhenNoTargetIsPossible) {
    const struct {
        double charge;
        int from;
        int to;
        bool possible;
        int initial;
        bool startsEnabled;
    } cases[] = {
        {20, 20, 20, false, 20, false}, {20.9, 20, 20, false, 20, false}, {21, 20, 20, true, 20, true},
        {22, 20, 21, true, 20, true},   {80.6, 20, 79, true, 75, true},   {100, 20, 99, true, 95, true},
        {5, 20, 20, false, 20, false},
    };
    for (const auto& c : cases) {
        const TargetRange range = targetRange(c.charge);
        EXPECT_EQ(range.from, c.from) << c.charge;
        EXPECT_EQ(range.to, c.to) << c.charge;
        EXPECT_EQ(range.possible, c.possible) << c.charge;
        EXPECT_EQ(initialTarget(c.charge), c.initial) << c.charge;
        EXPECT_EQ(canStart(c.charge, c.initial), c.startsEnabled) << c.charge;
        EXPECT_EQ(startBlockedReason(c.charge, c.initial).isEmpty(), c.startsEnabled) << c.charge;
    }
    EXPECT_EQ(startBlockedReason(20, 20), "The battery is at 20%. Discharging needs a charge above 20%.");
    // The charge fell to the chosen target while the card was shown.
    EXPECT_FALSE(canStart(60.4, 60));
    EXPECT_EQ(startBlockedReason(60.4, 60), "The battery is already at or below 60%. Choose a lower target.");
    EXPECT_TRUE(canStart(61, 60));
    EXPECT_EQ(drainLine(80.6, 75), "Battery will drain from 80% → 75% while you stay plugged in.");
}

TEST(DischargeCard, ProgressRunsFromTheStartingChargeToTheTarget) {
    const struct {
        double start, charge, target, progress;
    } cases[] = {
        {80, 80, 60, 0}, {80, 70, 60, 0.5}, {80, 60, 60, 1}, {80, 55, 60, 1}, {80, 85, 60, 0}, {60, 60, 60, 1},
    };
    // Progress is the part of the way already drained: from 80 to 60, a charge of 70 gives 10 / 20
    // = 0.5. It stays between 0 and 1 when the charge leaves that span, and a start equal to the
    // target gives 1 where the division would be by zero.
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(progress(c.start, c.charge, c.target), c.progress) << c.start << " " << c.charge;
}

TEST(AutomationPage, TheCalendarLineFollowsTheSwitchTheAccessAndTheActiveRule) {
    CalendarTriggerRule rule;
    rule.name = QStringLiteral("Flights");
    rule.chargeLimit = 95;
    // With the switch off nothing is shown, even with access granted and a rule active.
    EXPECT_FALSE(calendarStatus(false, true, rule).shown);
    // Missing access takes precedence over the active rule that is passed along.
    const CalendarStatus needsAccess = calendarStatus(true, false, rule);
    EXPECT_EQ(needsAccess.color, "orange");
    EXPECT_EQ(needsAccess.text, "Calendar access required. Toggle on to grant access.");
    EXPECT_EQ(calendarStatus(true, true, std::nullopt).text,
              "Calendar access granted. No matching events in detection window.");
    const CalendarStatus active = calendarStatus(true, true, rule);
    EXPECT_EQ(active.color, "green");
    EXPECT_EQ(active.text, "Active: \"Flights\" — charging to 95%");
}

TEST(AutomationPage, TheCardOffersItsStartingTargetAndSendsOnlyAReachableOne) {
    AutomationPageModel page;
    QSignalSpy requested(&page, &AutomationPageModel::dischargeRequested);
    AutomationInputs in;
    in.percentage = 80.6;
    page.setInputs(in);
    // Sets the starting target from the charge given just before: 80.6 gives 75.
    page.appeared();
    EXPECT_EQ(page.target(), 75);
    page.editTarget(90); // past the slider's end
    EXPECT_EQ(page.target(), 79);
    page.startDischarge();
    ASSERT_EQ(requested.count(), 1);
    EXPECT_EQ(requested.at(0).at(0).toDouble(), 79);

    // At 20% no target is possible, so the start below must send no second request.
    in.percentage = 20;
    page.setInputs(in);
    page.startDischarge();
    EXPECT_EQ(requested.count(), 1);
}

TEST(AutomationPage, TheRunningPartShowsTheServicesTargetAndItsProgress) {
    AutomationPageModel page;
    AutomationInputs in;
    in.percentage = 80;
    in.dischargeActive = true;
    in.dischargeTarget = 60;
    // The discharge is first seen active here, which fixes 80 as the start of the bar.
    page.setInputs(in);
    in.percentage = 70.4;
    page.setInputs(in);
    EXPECT_EQ(page.currentLine(), "Current: 70%");
    EXPECT_EQ(page.runningTargetLine(), "Target: 60%");
    // The bar uses the exact charge while the text shows whole percent: (80 - 70.4) / (80 - 60) =
    // 0.48.
    EXPECT_NEAR(page.progress(), 0.48, 1e-9);
    // A new run starts its bar afresh.
    in.dischargeActive = false;
    page.setInputs(in);
    in.dischargeActive = true;
    // The flag went off and on again, so 70.4 is the new start and nothing has been drained yet.
    page.setInputs(in);
    EXPECT_EQ(page.progress(), 0);
}

// The progress bar starts at the charge the discharge began at, also for a discharge that began
// and ran while the page was off screen.
TEST(AutomationBinding, ADischargeRunWhileThePageIsHiddenShowsItsProgressFromItsStart) {
    using namespace modeltest;
    platform::ManualScheduler clock;
    BatteryModel model(std::make_unique<FakeDaemonClient>(), std::make_unique<FakeBatteryReader>(),
                       BatteryModelCollaborators{&clock, std::make_shared<platform::MemoryPreferences>(),
                                                 std::make_shared<RecordingReminders>(),
                                                 std::make_shared<RecordingNotices>(),
                                                 std::make_shared<RecordingFleet>(),
                                                 std::make_shared<platform::calendar::MemoryEventStore>()});
    AutomationPageModel page;
    // Declared after the model and the page, so it is destroyed before both of them.
    AutomationBinding binding(model, page);
    page.setOnScreen(false);
    model.live()->setPercentage(80);
    model.service()->setDischargeTarget(60);
    // The start must be noted at this moment, at 80%, although the page is hidden; noted only on
    // return, it would be 70 and the bar would read 0.
    model.service()->setIsDischargeActive(true);
    model.live()->setPercentage(75);
    model.live()->setPercentage(70);

    page.setOnScreen(true);
    EXPECT_EQ(page.currentLine(), "Current: 70%");
    // (80 - 70) / (80 - 60) = 0.5.
    EXPECT_NEAR(page.progress(), 0.5, 1e-9);

    // Ended and begun again while hidden: the new run starts its bar afresh.
    page.setOnScreen(false);
    model.service()->setIsDischargeActive(false);
    // The second run begins at 70%, so at 65% its progress is (70 - 65) / (70 - 60) = 0.5;
    // measured from the old start it would be 0.75.
    model.service()->setIsDischargeActive(true);
    model.live()->setPercentage(65);
    page.setOnScreen(true);
    EXPECT_NEAR(page.progress(), 0.5, 1e-9);

    // The service's pushes announce the flag unchanged: a hidden page takes nothing from them.
    page.setOnScreen(false);
    model.live()->setPercentage(62);
    model.service()->setIsDischargeActive(true);
    // The page keeps the charge it last showed, though the model is already at 62%.
    EXPECT_EQ(page.currentLine(), "Current: 65%");
}

} // namespace
