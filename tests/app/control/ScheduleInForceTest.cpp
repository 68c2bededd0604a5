/*
 * Drives the schedule page by mouse clicks over a live BatteryModel, joined to the page model by a
 * ScheduleBinding. SetUp answers the model's first state request with a limit of 80, then builds
 * the binding and the window, so each step starts from a known limit. The test reads the limit
 * from the model's settings and plays the service's reports through the fake client. Time is a
 * manual clock: work queued on it waits for runUntilIdle, and settle follows before the page is
 * read.
 */
#include "Brenmoralix/frame/DashboardModel.h"
#include "Brenmoralix/frame/Theme.h"
#include "Brenmoralix/pages/control/ScheduleBinding.h"
#include "Brenmoralix/pages/control/SchedulePageModel.h"
#include "Brenmoralix/pages/control/TriggerEditorModel.h"
#include "tests/app/QuickViewSupport.h"
#include "tests/core/model/ModelFakes.h"
#include "tests/support/DashboardWindow.h"

#include "core/model/BatteryModel.h"
#include "core/model/ModelSettings.h"
#include "platform/calendar/MemoryEventStore.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <memory>

// A calendar trigger saved and deleted from the schedule page's own buttons, over the application
// model with the service's link played by the test: the limit moves at once, not at the schedule's
// next minute, and the page says the trigger holds the limit only once the service reports it.
namespace {

using modeltest::agreeingState;
using modeltest::FakeDaemonClient;
using testsupport::sceneRect;
using testsupport::settle;

// Member order matters here: members are destroyed in reverse, so the window goes before the
// engine and the pages it was given, and the binding before the page and model it joins.
class ScheduleInForceTest : public ::testing::Test {
protected:
    // Qt takes the graphics API only before the first window sets up its scene graph, hence once
    // for the suite. The software renderer needs no GPU.
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void SetUp() override {
        platform::calendar::Event conference;
        conference.identifier = QStringLiteral("conference-1");
        conference.title = QStringLiteral("Battery Summit keynote");
        // The event is two hours ahead, not under way, so a trigger takes hold here by looking
        // ahead.
        conference.start = clock.wallNow() + platform::seconds(2 * 3600);
        calendar->setEvents({conference});
        auto ownedClient = std::make_unique<FakeDaemonClient>();
        // Ownership moves into the model below; this plain pointer stays usable only while the
        // model lives.
        client = ownedClient.get();
        BatteryModelCollaborators collaborators;
        collaborators.scheduler = &clock;
        collaborators.preferences = preferences;
        collaborators.calendarStore = calendar;
        model = std::make_unique<BatteryModel>(std::move(ownedClient), nullptr, collaborators);
        // Building the model must already have asked for the state, or index 0 below would read
        // past the end. A fatal failure in SetUp also keeps the test body from running.
        ASSERT_FALSE(client->stateReplies.empty());
        client->stateReplies[0](agreeingState()); // the service holds the user's 80 %
        clock.runUntilIdle();
        // This 80 is the limit that must come back once the trigger is deleted.
        ASSERT_EQ(model->settings()->customChargeLimit(), 80);

        binding = std::make_unique<ScheduleBinding>(*model, page);
        shown = std::make_unique<testsupport::DashboardWindow>(
            engine, dashboard, testsupport::DashboardPages{{{QStringLiteral("Scheduler"), QVariant::fromValue(&page)}}},
            QSize(1000, 680), ThemeMode::light);
        ASSERT_TRUE(shown->isReady()) << shown->errorString().toStdString();
        dashboard.select(QStringLiteral("Scheduler"));
        settle();
    }

    // A missing item fails the test but returns only from this helper, so the caller's later lines
    // still run.
    void clickOn(const QString& name) {
        QQuickItem* item = shown->find(name);
        ASSERT_NE(item, nullptr) << name.toStdString();
        shown->window().grabWindow(); // lays out what the click finds
        testsupport::click(shown->window(), sceneRect(item).center());
        settle();
    }
    // The service's next record, with the limit it holds.
    void serviceHolds(double limit) {
        // Starting from the agreeing state leaves the limit as the only thing that differs.
        KXBatteryState state = agreeingState();
        state.customChargeLimit = limit;
        client->onStateChange(state);
        clock.runUntilIdle();
        settle();
    }
    // An item that was not found counts as not shown, the same as a hidden one.
    bool activeShown() {
        QQuickItem* mark = shown->find(QStringLiteral("triggerActive"));
        return mark && mark->isVisible();
    }

    platform::ManualScheduler clock;
    std::shared_ptr<platform::MemoryPreferences> preferences = std::make_shared<platform::MemoryPreferences>();
    std::shared_ptr<platform::calendar::MemoryEventStore> calendar =
        std::make_shared<platform::calendar::MemoryEventStore>();
    FakeDaemonClient* client = nullptr;
    std::unique_ptr<BatteryModel> model;
    platform::MemoryPreferences pagePreferences;
    DashboardModel dashboard{pagePreferences, {}};
    SchedulePageModel page;
    std::unique_ptr<ScheduleBinding> binding;
    QQmlEngine engine;
    std::unique_ptr<testsupport::DashboardWindow> shown;
};

TEST_F(ScheduleInForceTest, ASavedTriggerMovesTheLimitAtOnceAndIsShownActiveOnlyOnceTheServiceHoldsIt) {
    const auto started = clock.wallNow();
    clickOn(QStringLiteral("addTrigger"));
    TriggerEditorModel* editor = page.triggerEditor();
    ASSERT_TRUE(editor->isOpen());
    editor->setName(QStringLiteral("Conferences"));
    editor->setKeywordsText(QStringLiteral("summit, keynote"));
    editor->setChargeLimit(95);
    clickOn(QStringLiteral("triggerSave"));
    // Runs what the save queued without moving the time, which the comparison with the starting
    // time confirms.
    clock.runUntilIdle();
    settle();
    EXPECT_EQ(clock.wallNow(), started) << "no minute's tick passed";
    EXPECT_EQ(model->settings()->customChargeLimit(), 95) << "the trigger's limit is the model's at once";
    EXPECT_FALSE(activeShown()) << "the service still holds 80";
    EXPECT_EQ(page.headerLine(), "Calendar trigger Conferences is setting the limit to 95%…");

    serviceHolds(95);
    EXPECT_TRUE(activeShown());
    EXPECT_EQ(page.headerLine(), "Calendar trigger Conferences holds the limit at 95%");

    // Deleted: the limit from before it is back at once, and nothing says the trigger holds.
    clickOn(QStringLiteral("deleteTrigger-Conferences"));
    clock.runUntilIdle();
    settle();
    // The last record from the service still said 95, so this 80 is the model's own return to the
    // earlier limit, not an echo of a report.
    EXPECT_EQ(model->settings()->customChargeLimit(), 80);
    EXPECT_FALSE(activeShown());
    EXPECT_EQ(page.headerLine(), "Automatically apply charge limits on specific days and times.");
}

} // namespace
