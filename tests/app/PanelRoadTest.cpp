#include "Brenmoralix/frame/MenuBarPanelModel.h"
#include "Brenmoralix/shell/ModelPanelBinding.h"
#include "Brenmoralix/shell/XPCClient.h"
#include "tests/app/FakeDaemon.h"

#include "core/model/BatteryModel.h"

#include "platform/clock/ManualScheduler.h"

#include <gtest/gtest.h>

using platform::seconds;

// The application's half of the road of one request: the panel's slider, the model, its debounced
// push and the client's JSON on the link, against the in-process fake service.
namespace {

class PanelRoadTest : public ::testing::Test {
protected:
    PanelRoadTest() {
        auto connector = std::make_unique<FakeConnector>();
        links = connector->links;
        XPCClient::Options options;
        options.scheduler = &clock;
        options.connector = std::move(connector);
        options.postNotice = [](const RelayedNotice&, std::function<void(const QString&)> done) { done({}); };
        BatteryModelCollaborators collaborators;
        collaborators.scheduler = &clock;
        model = std::make_unique<BatteryModel>(std::make_unique<XPCClient>(std::move(options)), nullptr, collaborators);
        binding = std::make_unique<ModelPanelBinding>(*model, panel);
        answerStateRequests();     // the service answers the model's first question
        clock.advance(seconds(5)); // past the start-up pushes
        answerVersionCheck();      // connected, as a running service answers
        startLink = &link();
        settingsAtStart = link().settingsJson().size();
    }

    FakeLink& link() { return *links->back(); }

    // Answers the current link's version check: from then on the client counts as connected.
    void answerVersionCheck() {
        for (FakeLink::Call* call : link().callsTo(DaemonSelector::getProtocolVersion))
            call->reply();
        clock.advance(seconds(0.1));
    }

    // Answers the model's requests for the service's state with a state that agrees with it.
    void answerStateRequests() {
        KXBatteryState state;
        state.customChargeLimit = 80;
        state.customHysteresis = 2;
        link().answer<StateReply>(state);
        for (FakeLink::Call* call : link().callsTo(DaemonSelector::getBatteryState))
            call->reply();
        clock.advance(seconds(0.1));
    }

    std::vector<double> pushedLimits() {
        std::vector<double> limits;
        const std::vector<QString> sent = link().settingsJson();
        for (std::size_t i = &link() == startLink ? settingsAtStart : 0; i < sent.size(); ++i)
            limits.push_back(DaemonSettings::fromJson(sent[i].toUtf8()).value().customChargeLimit);
        return limits;
    }

    platform::ManualScheduler clock;
    // The records the first link carried while the model started, which the tests leave aside.
    const FakeLink* startLink = nullptr;
    std::size_t settingsAtStart = 0;
    std::shared_ptr<std::vector<std::shared_ptr<FakeLink>>> links;
    std::unique_ptr<BatteryModel> model;
    MenuBarPanelModel panel;
    std::unique_ptr<ModelPanelBinding> binding;
};

TEST_F(PanelRoadTest, ADragToNinetyIsOneSettingsPushHalfASecondAfterTheLastMove) {
    EXPECT_EQ(panel.limitLabel(), "80%");
    for (double position : {80.3, 83.7, 86.2, 89.6, 90.0}) {
        panel.setChargeLimitFromSlider(position);
        clock.advance(seconds(0.2));
    }
    EXPECT_EQ(model->settings()->customChargeLimit(), 90);
    EXPECT_TRUE(pushedLimits().empty()) << "pushed before the drag settled";
    clock.advance(seconds(0.3));
    EXPECT_EQ(pushedLimits(), std::vector<double>{90});
    EXPECT_EQ(panel.limitLabel(), "90%");
}

TEST_F(PanelRoadTest, TheServicesStateReachesThePanel) {
    KXBatteryState state;
    state.percentage = 64.8;
    state.isCharging = false;
    state.powerSource = QStringLiteral("Battery");
    state.timeToEmpty = 135;
    state.batteryWatts = 7.6;
    state.thermalState = QStringLiteral("Serious");
    state.customChargeLimit = 20; // the service's own limit, below the slider's range
    state.customHysteresis = 2;
    link().push(state);
    clock.advance(seconds(1));

    EXPECT_EQ(panel.percentLabel(), "64%");
    EXPECT_EQ(panel.timeLabel(), "2h 15m remaining");
    // No battery reader here, so no cycle count: three tiles, the power tile last.
    ASSERT_EQ(panel.tiles().size(), 3);
    const QVariantMap power = panel.tiles().at(2).toMap();
    EXPECT_EQ(power.value("value").toString(), "-8W");
    EXPECT_EQ(panel.tiles().at(1).toMap().value("colorRole").toString(), "warning");
    EXPECT_EQ(panel.limitLabel(), "20%");
}

TEST_F(PanelRoadTest, WithoutTheServiceThePanelSaysSoAndSendsTheChangeWhenItIsBack) {
    KXBatteryState state;
    state.thermalState = QStringLiteral("Serious");
    state.customChargeLimit = 80;
    state.customHysteresis = 2;
    link().push(state);
    clock.advance(seconds(1));
    EXPECT_TRUE(panel.isServiceReachable());
    EXPECT_TRUE(panel.serviceNotice().isEmpty());
    EXPECT_EQ(panel.tiles().at(1).toMap().value("value").toString(), "Serious");

    // The service goes away: the panel says so and no longer shows the service's last reading.
    link().invalidate();
    clock.advance(seconds(0.1));
    EXPECT_FALSE(panel.isServiceReachable());
    EXPECT_EQ(panel.serviceNotice(), "The Brenmoralix service is not reachable. Changes you make are kept and sent to "
                                     "it when it is back.");
    EXPECT_EQ(panel.tiles().at(1).toMap().value("value").toString(), "\u2014");

    // A change made meanwhile is kept, and sent once the service is back.
    panel.setChargeLimitFromSlider(85);
    clock.advance(seconds(1));
    EXPECT_EQ(model->settings()->customChargeLimit(), 85);
    const size_t before = links->size();
    clock.advance(seconds(4)); // the first reconnection attempt
    ASSERT_EQ(links->size(), before + 1);
    EXPECT_FALSE(panel.isServiceReachable());
    answerVersionCheck();
    EXPECT_TRUE(panel.isServiceReachable());
    EXPECT_TRUE(panel.serviceNotice().isEmpty());
    // The service is heard before it is told: its state (still 80) first, then the change made while
    // it was away, which is newer.
    EXPECT_TRUE(pushedLimits().empty()) << "pushed before the service's state was heard";
    answerStateRequests();
    clock.advance(seconds(1));
    EXPECT_EQ(pushedLimits(), std::vector<double>{85});
}

// The service holds a change its full disk could not take: the panel says so until the disk has it.
TEST_F(PanelRoadTest, TheServicesFailedSaveIsShownUntilItsDiskHasTheSettings) {
    KXBatteryState state;
    state.customChargeLimit = 80;
    state.customHysteresis = 2;
    state.settingsSaveFailure = QStringLiteral("Cannot save preferences: No space left on device");
    link().push(state);
    clock.advance(seconds(1));
    EXPECT_EQ(panel.serviceNotice(), "The Brenmoralix service could not save your settings (Cannot save preferences: "
                                     "No space left on device). They hold until it restarts and are saved as soon as "
                                     "its disk takes them.");
    state.settingsSaveFailure.clear();
    link().push(state);
    clock.advance(seconds(1));
    EXPECT_TRUE(panel.serviceNotice().isEmpty());
}

// A laptop's driver that rounds the limit, then one that refuses it: the panel shows the limit in
// force beside the one asked for, with the kernel's reason for a refusal, and nothing once the
// battery holds the limit asked.
TEST_F(PanelRoadTest, TheLimitTheBatteryHoldsIsShownWhereItIsNotTheOneAsked) {
    KXBatteryState state;
    state.customChargeLimit = 77;
    state.customHysteresis = 2;
    state.limitInForce = 80;
    link().push(state);
    clock.advance(seconds(1));
    EXPECT_EQ(panel.serviceNotice(), "80 %: the nearest this battery offers to 77 %");
    state.limitRefusal = QStringLiteral("BAT0 refused charge_control_end_threshold=77: Invalid argument");
    link().push(state);
    clock.advance(seconds(1));
    EXPECT_EQ(panel.serviceNotice(),
              "80 % in force, not the 77 % asked: BAT0 refused charge_control_end_threshold=77: Invalid argument");
    state.limitInForce = 0;
    state.limitRefusal.clear();
    link().push(state);
    clock.advance(seconds(1));
    EXPECT_TRUE(panel.serviceNotice().isEmpty());
}

// The quick charge through the model: the override alone, sent at once; the user's limit stays in
// force and saved as it was, and a limit chosen during the charge is the one in force after it.
TEST_F(PanelRoadTest, QuickChargeIsTheOverrideAloneAndKeepsTheUsersLimit) {
    const double before = model->settings()->customChargeLimit();
    EXPECT_EQ(panel.quickChargeTitle(), "Quick Charge to 100%");
    panel.toggleQuickCharge();
    EXPECT_TRUE(model->settings()->isTemporaryOverrideEnabled());
    EXPECT_EQ(panel.quickChargeTitle(), "Stop Quick Charge");
    EXPECT_EQ(panel.quickChargeColorRole(), "orange");
    EXPECT_EQ(model->settings()->customChargeLimit(), before);
    EXPECT_EQ(pushedLimits(), std::vector<double>{before}) << "sent at once, without the debounce";

    panel.chooseThreshold(90);
    EXPECT_EQ(panel.limitLabel(), "90%");
    EXPECT_EQ(panel.quickChargeTitle(), "Stop Quick Charge");

    panel.toggleQuickCharge();
    EXPECT_FALSE(model->settings()->isTemporaryOverrideEnabled());
    EXPECT_EQ(panel.quickChargeTitle(), "Quick Charge to 100%");
    EXPECT_EQ(model->settings()->customChargeLimit(), 90);
    clock.advance(seconds(1));
    EXPECT_EQ(pushedLimits().back(), 90);
}

} // namespace
