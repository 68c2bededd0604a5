/*
 * Applies commands from another device to a model and checks what changes in its settings, in the
 * records sent to the service and in its calendar rules. The last test goes the other way and
 * sends a limit from this model to another Mac. The fixture brings the model past its start-up
 * traffic first, so whatever the fake client or fleet then records was caused by the test.
 * Settings change as soon as a command is applied, but the service hears of them only once the
 * clock moves on.
 */
#include "core/model/RemoteCommandApply.h"
#include "core/model/BatteryModel.h"

#include "ModelFakes.h"

#include "platform/calendar/MemoryEventStore.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace modeltest;
using platform::milliseconds;
using platform::seconds;

namespace {

class RemoteCommandApplyTest : public ::testing::Test {
protected:
    platform::ManualScheduler clock;
    std::shared_ptr<platform::MemoryPreferences> preferences = std::make_shared<platform::MemoryPreferences>();
    std::shared_ptr<RecordingFleet> fleet = std::make_shared<RecordingFleet>();
    // Points into the client the model owns, so it is replaced along with the model whenever
    // `SetUp()` runs again.
    FakeDaemonClient* client = nullptr;
    std::unique_ptr<BatteryModel> model;

    // A model past its start-up pushes, with the service heard from and nothing sent yet counted.
    void SetUp() override {
        auto ownedClient = std::make_unique<FakeDaemonClient>();
        client = ownedClient.get();
        model = std::make_unique<BatteryModel>(
            std::move(ownedClient), std::make_unique<FakeBatteryReader>(),
            BatteryModelCollaborators{&clock, preferences, std::make_shared<RecordingReminders>(),
                                      std::make_shared<RecordingNotices>(), fleet,
                                      std::make_shared<platform::calendar::MemoryEventStore>()});
        // Building the model has already asked the service for its state. Without this answer the
        // model would not have heard from the service, so the test stops here if no request is
        // waiting.
        ASSERT_FALSE(client->stateReplies.empty());
        client->stateReplies[0](agreeingState());
        clock.runUntilIdle();
        clock.advance(seconds(10));
        // Cleared last, after the queue has run dry and ten seconds have passed. Cleared any
        // earlier, a start-up record could still arrive and be taken for the result of a command.
        client->sentSettings.clear();
    }

    // Sets the command's time and nothing else. A test adds just the fields it is about, and
    // fields left unset change nothing, as the rows without a hysteresis show.
    static SharedBatteryState command() {
        SharedBatteryState state;
        state.commandTimestamp = platform::WallTime{};
        return state;
    }
};

// Each field is judged alone: a value out of its range is skipped, the command's other fields apply.
TEST_F(RemoteCommandApplyTest, EachFieldIsJudgedAloneAgainstItsRange) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::optional<double> limit, low, hysteresis;
        double expectedLimit, expectedLow, expectedHysteresis;
    };
    // The model starts at limit 80, low-battery 20, hysteresis 2.
    const std::vector<Case> cases{
        {"limit 20", 20, std::nullopt, std::nullopt, 20, 20, 2},
        {"limit 100", 100, std::nullopt, std::nullopt, 100, 20, 2},
        {"limit 19.9", 19.9, 30, 5, 80, 30, 5},
        {"limit 100.5", 100.5, 30, 5, 80, 30, 5},
        {"limit not a number", nan, 30, 5, 80, 30, 5},
        {"low-battery 5", 70, 5, std::nullopt, 70, 5, 2},
        {"low-battery 40", 70, 40, std::nullopt, 70, 40, 2},
        {"low-battery 4", 70, 4, 5, 70, 20, 5},
        {"low-battery 41", 70, 41, 5, 70, 20, 5},
        {"hysteresis 1", 70, 30, 1, 70, 30, 1},
        {"hysteresis 10", 70, 30, 10, 70, 30, 10},
        {"hysteresis 0.5", 70, 30, 0.5, 70, 30, 2},
        {"hysteresis 11", 70, 30, 11, 70, 30, 2},
    };
    for (const Case& c : cases) {
        // Builds a new model for the row, since the expected values assume the starting 80, 20 and
        // 2.
        SetUp();
        ModelSettings& settings = *model->settings();
        // Storage mode must be off beforehand, or finding it on afterwards would prove nothing
        // about the command.
        ASSERT_FALSE(settings.isStorageModeEnabled());
        // Taken before the command is applied and compared at the end of the row, because applying
        // a command must not count as an edit made on this Mac.
        const platform::WallTime stamp = settings.profileEditedAt();
        SharedBatteryState sent = command();
        sent.remoteChargeLimit = c.limit;
        sent.remoteLowBatteryLimit = c.low;
        sent.remoteHysteresis = c.hysteresis;
        sent.isStorageModeEnabled = true;
        sent.remoteNotifyOnHeat = false;
        remotecommand::apply(*model, sent);
        EXPECT_DOUBLE_EQ(settings.customChargeLimit(), c.expectedLimit) << c.what;
        EXPECT_DOUBLE_EQ(settings.lowBatteryLimit(), c.expectedLow) << c.what;
        EXPECT_DOUBLE_EQ(settings.customHysteresis(), c.expectedHysteresis) << c.what;
        EXPECT_TRUE(settings.isStorageModeEnabled()) << c.what << ": the other fields still apply";
        EXPECT_FALSE(settings.notifyOnHeat()) << c.what << ": the other fields still apply";
        EXPECT_EQ(settings.profileEditedAt(), stamp) << c.what << ": another device's values are no local edit";
    }
}

// What a command changed reaches the service as the user's edits would, in the next settings record.
TEST_F(RemoteCommandApplyTest, TheChangedSettingsReachTheService) {
    SharedBatteryState sent = command();
    sent.remoteChargeLimit = 70;
    sent.remoteSailingMode = QStringLiteral("wide");
    sent.remoteAppleMode = false;
    remotecommand::apply(*model, sent);
    // The settings record is not sent from within `apply()`. Moving the clock by a second lets it
    // go out, and `back()` is then the newest one.
    clock.advance(seconds(1));
    ASSERT_FALSE(client->sentSettings.empty());
    EXPECT_DOUBLE_EQ(client->sentSettings.back().customChargeLimit, 70);
    EXPECT_EQ(model->settings()->sailingBandMode(), SailingBandMode::wide);

    // An unknown sailing mode leaves the mode as it was.
    sent.remoteSailingMode = QStringLiteral("sideways");
    remotecommand::apply(*model, sent);
    EXPECT_EQ(model->settings()->sailingBandMode(), SailingBandMode::wide);
}

// Calendar rules sent with a command are checked as the rule editor checks them: the sound ones are
// kept, one with a limit out of range is refused.
TEST_F(RemoteCommandApplyTest, ImportedCalendarRulesAreCheckedOneByOne) {
    // The check is relative, since the model may start with rules of its own.
    const auto before = model->calendar()->triggerRules().size();
    SharedBatteryState sent = command();
    // Both rules are complete and of the same form. What sets the second apart is its charge limit
    // of 150, so its refusal can't be put down to broken JSON, and it must not take the first rule
    // down with it.
    sent.calendarRulesJSON = QStringLiteral(
        R"([{"id":"6B1F0F52-3A40-4C1E-9C55-2B8E3F0A7D11","name":"Gym","keywords":["gym"],"chargeLimit":90,)"
        R"("lookAheadHours":4,"isEnabled":true,"isBuiltIn":false},)"
        R"({"id":"0E4C8B8A-6D2F-4F7B-8E61-7C2D9A5B3F22","name":"Bad","keywords":["x"],"chargeLimit":150,)"
        R"("lookAheadHours":4,"isEnabled":true,"isBuiltIn":false}])");
    remotecommand::apply(*model, sent);
    const auto& rules = model->calendar()->triggerRules();
    ASSERT_EQ(rules.size(), before + 1);
    EXPECT_EQ(rules.back().name, QStringLiteral("Gym"));
    EXPECT_EQ(rules.back().chargeLimit, 90);
}

// The pages' entry for another Mac's limit: out of range it sends nothing and says why; a command
// that could not be delivered says so; a new command clears the last failure.
TEST_F(RemoteCommandApplyTest, AnotherMacsLimitIsSentWithItsTargetAndItsFailureIsShown) {
    FleetState& fleetState = *model->fleet();
    std::vector<std::optional<QString>> answers;
    // Collects what the caller is told about delivery. The optional carries the reason for a
    // failure.
    const auto answer = [&](std::optional<QString> notDelivered) { answers.push_back(std::move(notDelivered)); };
    // 100.5 is over the top of the range, so the refusal comes at once: nothing reaches the fleet,
    // and the caller gets the same text the fleet state shows.
    model->setRemoteChargeLimit(QStringLiteral("MAC-B"), 100.5, answer);
    EXPECT_TRUE(fleet->commands.empty());
    EXPECT_TRUE(fleetState.lastCommandDeliveryError());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], fleetState.lastCommandDeliveryError());

    model->setRemoteChargeLimit(QStringLiteral("MAC-B"), 70, answer);
    ASSERT_EQ(fleet->commands.size(), 1u);
    // The old error goes as soon as the new command is sent, before its outcome is known. The
    // caller has not been answered a second time yet.
    EXPECT_FALSE(fleetState.lastCommandDeliveryError());
    const RemoteCommand& sent = fleet->commands[0].first;
    EXPECT_EQ(sent.targetDeviceID, QStringLiteral("MAC-B"));
    EXPECT_DOUBLE_EQ(sent.limit, 70);
    EXPECT_DOUBLE_EQ(model->settings()->customChargeLimit(), 80) << "this Mac's own limit is not touched";

    // The second half of the recorded pair is the completion the fleet calls when it knows the
    // outcome. Calling it with a reason plays a failed delivery, which has to reach both the fleet
    // state and the caller.
    fleet->commands[0].second(QStringLiteral("Not sent: demo mode"));
    EXPECT_EQ(fleetState.lastCommandDeliveryError(), QStringLiteral("Not sent: demo mode"));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], QStringLiteral("Not sent: demo mode"));
}

} // namespace
