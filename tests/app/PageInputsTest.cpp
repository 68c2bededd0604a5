#include "Brenmoralix/frame/PageSettings.h"
#include "Brenmoralix/frame/PageViewModel.h"
#include "tests/core/model/ModelFakes.h"

#include "core/model/BatteryLiveState.h"
#include "core/model/ModelSettings.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace {

struct ProbeInputs {
    double percentage = -1;
    bool charging = false;
    QString powerSource = QStringLiteral("unread");
    bool operator==(const ProbeInputs&) const = default;
};

class ProbePage : public PageViewModel {
public:
    using Inputs = ProbeInputs;
    const Inputs& inputs() const { return inputs_.value(); }
    void setInputs(const Inputs& inputs) { inputs_.set(inputs); }
    // As a page's own edit (a slider moved).
    void showPercentage(double percentage) {
        inputs_.edit([percentage](Inputs& shown) { shown.percentage = percentage; });
    }

private:
    PageInputs<Inputs> inputs_{*this};
};

std::vector<PageInput<ProbeInputs>> rowsOf(BatteryLiveState* live) {
    using In = ProbeInputs;
    return {
        {&In::percentage, BRX_PROPERTY_OF(live, percentage)},
        {&In::charging, live, [](const BatteryLiveState& l) { return l.chargingState() == ChargingState::charging; },
         &BatteryLiveState::chargingStateChanged},
        {&In::powerSource, BRX_PROPERTY_OF(live, powerSource)},
    };
}

TEST(PageInputs, EveryRowFillsItsFieldAtOnceAndAgainAfterItsSignal) {
    BatteryLiveState live;
    live.setPercentage(64);
    live.setPowerSource(QStringLiteral("AC"));
    ProbePage page;
    QSignalSpy changed(&page, &PageViewModel::changed);
    InputsBinding binding(page, rowsOf(&live));
    EXPECT_EQ(page.inputs(), (ProbeInputs{64, false, QStringLiteral("AC")}));
    EXPECT_EQ(changed.count(), 1);

    live.setChargingState(ChargingState::charging);
    EXPECT_TRUE(page.inputs().charging);
    live.setPercentage(65.5);
    EXPECT_EQ(page.inputs(), (ProbeInputs{65.5, true, QStringLiteral("AC")}));
    EXPECT_EQ(changed.count(), 3);

    // A signal whose value did not change announces nothing.
    live.setPowerSource(QStringLiteral("AC"));
    EXPECT_EQ(changed.count(), 3);
}

// Inputs or an edit equal to what the page holds announce nothing, so a page whose source fires
// without news redraws nothing.
TEST(PageInputs, OnlyInputsThatDifferAreAnnounced) {
    ProbePage page;
    QSignalSpy changed(&page, &PageViewModel::changed);
    page.setInputs(ProbeInputs{});
    page.showPercentage(ProbeInputs{}.percentage);
    EXPECT_EQ(changed.count(), 0);

    page.setInputs(ProbeInputs{64, true, QStringLiteral("AC")});
    page.setInputs(ProbeInputs{64, true, QStringLiteral("AC")});
    EXPECT_EQ(changed.count(), 1);
    page.showPercentage(70);
    page.showPercentage(70);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(page.inputs(), (ProbeInputs{70, true, QStringLiteral("AC")}));
}

// A page off screen takes nothing while its sources change, and holds the latest of every value the
// moment it comes back, announced once; a field whose source did not change keeps the page's own
// edit, as it would have on screen.
TEST(PageInputs, AHiddenPageTakesNothingUntilItShowsAndThenHoldsTheLatest) {
    BatteryLiveState live;
    live.setPercentage(64);
    live.setPowerSource(QStringLiteral("AC"));
    ProbePage page;
    InputsBinding binding(page, rowsOf(&live));
    page.showPercentage(70);
    page.setOnScreen(false);
    QSignalSpy changed(&page, &PageViewModel::changed);

    live.setChargingState(ChargingState::charging);
    live.setPowerSource(QStringLiteral("Battery"));
    live.setPowerSource(QStringLiteral("UPS"));
    EXPECT_EQ(page.inputs(), (ProbeInputs{70, false, QStringLiteral("AC")}));
    EXPECT_EQ(changed.count(), 0);

    page.setOnScreen(true);
    EXPECT_EQ(page.inputs(), (ProbeInputs{70, true, QStringLiteral("UPS")}));
    EXPECT_EQ(changed.count(), 1);
    // On screen again, it follows each change as it comes.
    live.setPercentage(66);
    EXPECT_EQ(page.inputs().percentage, 66);
    EXPECT_EQ(changed.count(), 2);

    // Hidden and shown again with nothing changed meanwhile: nothing to announce.
    page.setOnScreen(false);
    page.setOnScreen(true);
    EXPECT_EQ(changed.count(), 2);
}

// A hidden page brought up to date on purpose (for state the page keeps from an event as it
// happens) takes every change so far, and stays hidden.
TEST(PageInputs, ACatchUpWhileHiddenBringsEveryChangeSoFar) {
    BatteryLiveState live;
    ProbePage page;
    InputsBinding binding(page, rowsOf(&live));
    page.setOnScreen(false);
    live.setPercentage(30);
    live.setChargingState(ChargingState::charging);
    binding.catchUp();
    EXPECT_EQ(page.inputs(), (ProbeInputs{30, true, live.powerSource()}));
    live.setPercentage(31);
    EXPECT_EQ(page.inputs().percentage, 30);
}

TEST(PageInputs, AnAbsentSourceLeavesItsFieldsAtTheirDefaults) {
    ProbePage page;
    InputsBinding binding(page, rowsOf(nullptr));
    EXPECT_EQ(page.inputs(), ProbeInputs{});
}

TEST(PageInputs, NothingIsFollowedOnceTheBindingIsGone) {
    BatteryLiveState live;
    ProbePage page;
    { InputsBinding binding(page, rowsOf(&live)); }
    live.setPercentage(12);
    EXPECT_EQ(page.inputs().percentage, 50);
}

// A page's settings by name: unbound they start at the table's defaults and a view's write changes
// nothing; bound, they show the model's values, each announcing only its own change, and a view's
// write goes through the model's setter, its change handler and the push its row asks for.
TEST(PageSettings, ShowAndEditTheModelsSettingsByTheirNames) {
    QObject page;
    PageSettings shown({"stopChargingOnSleep", "customChargeLimit"}, &page);
    EXPECT_FALSE(shown.contains(QStringLiteral("isAdaptiveModeEnabled"))) << "only the settings the page names";
    EXPECT_EQ(shown.value(QStringLiteral("stopChargingOnSleep")), QVariant(false));
    EXPECT_EQ(shown.value(QStringLiteral("customChargeLimit")), QVariant(80.0));
    shown.setProperty("customChargeLimit", 85.0);
    EXPECT_EQ(shown.value(QStringLiteral("customChargeLimit")), QVariant(80.0));

    platform::ManualScheduler clock;
    ModelSettings settings(clock, std::make_shared<platform::MemoryPreferences>(),
                           std::make_shared<modeltest::RecordingReminders>());
    settings.setStopChargingOnSleep(true);
    shown.bind(settings);
    EXPECT_EQ(shown.value(QStringLiteral("stopChargingOnSleep")), QVariant(true));
    EXPECT_EQ(shown.value(QStringLiteral("customChargeLimit")), QVariant(80.0));

    const QMetaObject& meta = *shown.metaObject();
    QSignalSpy sleepChanged(&shown, meta.property(meta.indexOfProperty("stopChargingOnSleep")).notifySignal());
    QSignalSpy limitChanged(&shown, meta.property(meta.indexOfProperty("customChargeLimit")).notifySignal());
    settings.setCustomChargeLimit(90);
    EXPECT_EQ(shown.value(QStringLiteral("customChargeLimit")), QVariant(90.0));
    EXPECT_EQ(limitChanged.count(), 1);
    EXPECT_EQ(sleepChanged.count(), 0);

    QSignalSpy pushedAtOnce(&settings, &ModelSettings::immediatePushRequested);
    QSignalSpy pushedLater(&settings, &ModelSettings::debouncedPushRequested);
    shown.setProperty("stopChargingOnSleep", false);
    EXPECT_FALSE(settings.stopChargingOnSleep());
    EXPECT_EQ(shown.value(QStringLiteral("stopChargingOnSleep")), QVariant(false));
    EXPECT_EQ(pushedAtOnce.count(), 1);
    EXPECT_EQ(pushedLater.count(), 0);
    shown.setProperty("customChargeLimit", 70.0);
    EXPECT_EQ(settings.customChargeLimit(), 70);
    EXPECT_TRUE(settings.lastLocalLimitEdit()) << "the limit's change handler ran";
    EXPECT_EQ(pushedLater.count(), 1);
}

} // namespace
