#include "Brenmoralix/frame/DashboardModel.h"
#include "Brenmoralix/pages/insight/InsightPages.h"

#include "tests/app/QuickViewSupport.h"
#include "tests/app/control/ScheduleSample.h"
#include "tests/core/model/ModelFakes.h"
#include "tests/support/DashboardWindow.h"
#include "tests/support/SampleBatteryFacts.h"
#include "tests/support/UnboundPageModels.h"

#include "platform/calendar/MemoryEventStore.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <optional>

// The dashboard open on each page with nothing changing: once a page has come in, it draws no frame
// until something changes. A page that animates by itself keeps the whole window drawing, as often
// as the display allows.
namespace {

using namespace modeltest;

// Frames drawn within `window` milliseconds, with an event loop running meanwhile as in the
// application.
int framesWithin(QQuickWindow& shown, int milliseconds) {
    int frames = 0;
    QEventLoop loop;
    const auto counted = QObject::connect(&shown, &QQuickWindow::frameSwapped, &loop, [&frames] { ++frames; });
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(counted);
    return frames;
}

// Frames drawn from now until a whole second passes without one, bounded at 20 s; -1 when the
// window never came to rest.
int framesUntilStill(QQuickWindow& shown) {
    QElapsedTimer waited;
    waited.start();
    int frames = 0;
    while (waited.elapsed() < 20000) {
        const int drawn = framesWithin(shown, 1000);
        if (drawn == 0)
            return frames;
        frames += drawn;
    }
    return -1;
}

class DashboardAtRestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void SetUp() override {
        model = std::make_unique<BatteryModel>(
            std::make_unique<FakeDaemonClient>(), std::make_unique<FakeBatteryReader>(),
            BatteryModelCollaborators{&platform::Scheduler::shared(), modelPreferences,
                                      std::make_shared<RecordingReminders>(), std::make_shared<RecordingNotices>(),
                                      std::make_shared<RecordingFleet>(),
                                      std::make_shared<platform::calendar::MemoryEventStore>()});
        // Held at the limit on mains: nothing charges, so nothing of the battery's pulses.
        BatteryLiveState& live = *model->live();
        live.setPercentage(80);
        live.setChargingState(ChargingState::idle);
        live.setPowerSource(QStringLiteral("AC"));
        pages = std::make_unique<InsightPages>(
            *model, *modelPreferences,
            InsightPages::Platform{[this] { return std::optional<HardwareBatteryInfo>(batteryInfo); },
                                   [](const QString&, const QString&) { return std::optional<QString>(); },
                                   [] { return false; }},
            platform::Scheduler::shared());
        AutomationInputs automationInputs;
        automationInputs.appleSilicon = true;
        automationInputs.percentage = 80;
        pageModels.automation.setInputs(automationInputs);
        shown = std::make_unique<testsupport::DashboardWindow>(
            engine, dashboard, testsupport::DashboardPages{pageModels.byTag(), pages.get()}, QSize(1100, 720));
        ASSERT_TRUE(shown->isReady()) << shown->errorString().toStdString();
    }

    // Read each time the overview comes in.
    HardwareBatteryInfo batteryInfo = testsupport::sampleBatteryFacts();
    std::shared_ptr<platform::MemoryPreferences> modelPreferences = std::make_shared<platform::MemoryPreferences>();
    platform::MemoryPreferences dashboardPreferences;
    std::unique_ptr<BatteryModel> model;
    std::unique_ptr<InsightPages> pages;
    testsupport::UnboundPageModels pageModels;
    DashboardModel dashboard{dashboardPreferences, {}};
    QQmlEngine engine;
    std::unique_ptr<testsupport::DashboardWindow> shown;
};

// Every page, in the sidebar's order, twice: a page comes in within a few frames of its switch (its
// cards' entrance, a column's width), then draws nothing over three seconds. The only exception is
// the overview's coach symbol, which pulses for as long as it is shown; its pulse is taken in a few
// steps a second, not a frame at every display refresh.
TEST_F(DashboardAtRestTest, EveryPageComesToRestAndDrawsNothingThere) {
    for (int round = 0; round < 2; ++round) {
        for (const SidebarEntry& entry : dashboard::sidebarEntries()) {
            SCOPED_TRACE(entry.tag.toStdString() + (round == 0 ? " (first visit)" : " (visited before)"));
            dashboard.select(entry.tag);
            const bool pulsesAlways = entry.tag == QLatin1String("Overview");
            if (pulsesAlways) {
                framesWithin(shown->window(), 2000); // the cards' entrance
                // The coach's pulse: at most five steps a second, a frame each.
                EXPECT_LE(framesWithin(shown->window(), 3000), 3 * 5 + 2) << "frames drawn at rest";
                continue;
            }
            const int comingIn = framesUntilStill(shown->window());
            EXPECT_GE(comingIn, 0) << "the page never came to rest";
            EXPECT_LE(comingIn, 40) << "frames drawn while the page came in";
            EXPECT_EQ(framesWithin(shown->window(), 3000), 0) << "frames drawn at rest";
        }
    }
}

// The rounds the symbol named `name` dims in, counted on the frames drawn while the window shows
// it, until `rounds` are seen or a minute has passed.
int roundsOfThePulse(QQuickWindow& shown, const QString& name, int rounds) {
    int lows = 0;
    bool low = false;
    const auto watched = QObject::connect(&shown, &QQuickWindow::frameSwapped, &shown, [&] {
        QQuickItem* item = findItem(shown.contentItem(), name);
        const bool nowLow = item && item->opacity() < 0.6;
        lows += nowLow && !low ? 1 : 0;
        low = nowLow;
    });
    QElapsedTimer waited;
    waited.start();
    while (lows < rounds && waited.elapsed() < 60000)
        framesWithin(shown, 500);
    QObject::disconnect(watched);
    return lows;
}

// A symbol whose pulse marks a state (the coach on watch, a worn battery, adaptive mode on, a rule
// in force, the battery charging) pulses for as long as that state lasts and its page shows, on each
// visit: past the few rounds a pulse that only greeted the page would take.
TEST_F(DashboardAtRestTest, APulseRunsForAsLongAsItsStateLasts) {
    batteryInfo.healthPercent = 85; // ten points worn and more: the health card warns
    pageModels.automation.settings()->insert(QStringLiteral("isAdaptiveModeEnabled"), true);
    pageModels.schedule.setInputs(testsupport::rulesAndTriggers());
    model->live()->setChargingState(ChargingState::charging);
    const struct {
        const char* tag;
        const char* symbol;
    } cases[] = {
        {"Overview", "coachSymbol"},    {"Overview", "cardSymbol-Health"}, {"Overview", "chargingDot"},
        {"Automation", "adaptiveIcon"}, {"Scheduler", "activeRuleDot"},
    };
    for (const auto& pulsing : cases) {
        for (int visit = 0; visit < 2; ++visit) {
            SCOPED_TRACE(std::string(pulsing.symbol) + (visit == 0 ? " (first visit)" : " (visited before)"));
            dashboard.select(QStringLiteral("Settings"));
            framesUntilStill(shown->window());
            dashboard.select(QString::fromLatin1(pulsing.tag));
            EXPECT_GE(roundsOfThePulse(shown->window(), QString::fromLatin1(pulsing.symbol), 4), 4)
                << "rounds of the pulse";
        }
    }
}

// The overview opened again, over a charge the model knows, shows its ring filled to that charge
// from its first frame on, each visit: it does not spring there from empty (as from a first reading),
// which redrew the page for two seconds after every switch to it.
TEST_F(DashboardAtRestTest, TheOverviewsRingShowsTheKnownChargeFromItsFirstFrame) {
    for (int visit = 0; visit < 2; ++visit) {
        SCOPED_TRACE(visit == 0 ? "first visit" : "visited before");
        dashboard.select(QStringLiteral("Settings"));
        framesUntilStill(shown->window());
        QList<double> fills;
        const auto watched = QObject::connect(&shown->window(), &QQuickWindow::frameSwapped, &shown->window(), [&] {
            if (QQuickItem* fill = findItem(shown->window().contentItem(), QStringLiteral("ringFill")))
                fills << fill->property("to").toDouble();
        });
        dashboard.select(QStringLiteral("Overview"));
        framesUntilStill(shown->window());
        QObject::disconnect(watched);
        ASSERT_FALSE(fills.isEmpty());
        EXPECT_GT(fills.first(), 0.1) << "an empty ring";
        EXPECT_EQ(*std::min_element(fills.begin(), fills.end()), *std::max_element(fills.begin(), fills.end()))
            << "the ring moved after the page's first frame";
    }
}

// A large fleet: the ecosystem page's first frame makes only the cards whose places it shows, the
// others as the page scrolls to them or the keyboard reaches them; in the end every Mac has its card.
class LargeFleetTest : public DashboardAtRestTest {
protected:
    void SetUp() override {
        DashboardAtRestTest::SetUp();
        FleetGridInputs fleet;
        fleet.thisDeviceID = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000000");
        fleet.thisMacName = QStringLiteral("This Mac");
        for (int n = 1; n <= 100; ++n) {
            SharedBatteryState mac;
            mac.deviceID = QStringLiteral("0A1B2C3D-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
            mac.deviceName = QStringLiteral("Mac %1").arg(n);
            mac.percentage = n % 100;
            mac.platform = QStringLiteral("macOS");
            fleet.fleet.push_back(mac);
        }
        pageModels.grid.setInputs(fleet);
        EcosystemInputs signedIn;
        signedIn.isSignedIn = true;
        pageModels.ecosystem.setInputs(signedIn);
    }

    QList<QQuickItem*> cards() const {
        QList<QQuickItem*> found;
        testsupport::collectNamed(shown->window().contentItem(), QStringLiteral("fleetCard"), found);
        return found;
    }
    QQuickItem* page() const { return testsupport::findItem(shown->window().contentItem(), "ecosystemView"); }
};

TEST_F(LargeFleetTest, TheFirstFrameMakesTheCardsItShowsAndScrollingTheRest) {
    // The cards drawn in the page's first frame, taken as it is drawn.
    std::optional<QList<QQuickItem*>> inFirstFrame;
    const auto firstFrame = QObject::connect(&shown->window(), &QQuickWindow::afterRendering, &shown->window(), [&] {
        if (!inFirstFrame)
            inFirstFrame = cards();
    });
    dashboard.select(QStringLiteral("Ecosystem"));
    ASSERT_TRUE(shown->nextFrame());
    QObject::disconnect(firstFrame);
    ASSERT_TRUE(inFirstFrame.has_value());
    ASSERT_NE(page(), nullptr);
    const QRectF shownArea = testsupport::sceneRect(page());
    EXPECT_GT(inFirstFrame->size(), 2) << "this Mac's card and the first of the others";
    EXPECT_LT(inFirstFrame->size(), 1 + 20) << "what the window shows of a hundred";
    for (QQuickItem* card : *inFirstFrame) {
        if (card->isVisible()) {
            EXPECT_TRUE(testsupport::sceneRect(card).intersects(shownArea))
                << card->property("device").toMap().value("name").toString().toStdString() << " is not shown";
        }
    }

    // A touchpad's two fingers over the page scroll it down to its end; each card is made as its
    // place shows.
    const QPointF over = shownArea.center();
    const auto scroll = [&](Qt::ScrollPhase phase, QPoint pixels) {
        QWheelEvent wheel(over, shown->window().mapToGlobal(over), pixels, pixels, Qt::NoButton, Qt::NoModifier, phase,
                          false);
        QGuiApplication::sendEvent(&shown->window(), &wheel);
    };
    scroll(Qt::ScrollBegin, {});
    QElapsedTimer waited;
    waited.start();
    while (cards().size() < 101 && waited.elapsed() < 30000) {
        scroll(Qt::ScrollUpdate, {0, -150});
        framesWithin(shown->window(), 20);
    }
    scroll(Qt::ScrollEnd, {});
    EXPECT_EQ(cards().size(), 101);
}

// Tab walks the cards in their order whether or not they were made: the last Mac's card, far below
// what the window shows, takes the keyboard.
TEST_F(LargeFleetTest, TheKeyboardReachesACardNotYetMade) {
    dashboard.select(QStringLiteral("Ecosystem"));
    ASSERT_TRUE(shown->nextFrame());
    QQuickWindow& window = shown->window();
    window.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ASSERT_LT(cards().size(), 101);
    const auto focusedName = [&] {
        QQuickItem* focused = window.activeFocusItem();
        return focused && focused->objectName() == QLatin1String("fleetCard")
                   ? focused->property("device").toMap().value("name").toString()
                   : QString();
    };
    QStringList reached;
    for (int step = 0; step < 400 && focusedName() != QLatin1String("Mac 100"); ++step) {
        testsupport::pressTab(window);
        testsupport::settle();
        if (!focusedName().isEmpty())
            reached.append(focusedName());
    }
    ASSERT_EQ(focusedName(), QStringLiteral("Mac 100")) << "Tab never reached the last card";
    QStringList inOrder;
    for (int n = 1; n <= 100; ++n)
        inOrder.append(QStringLiteral("Mac %1").arg(n));
    EXPECT_EQ(reached, inOrder);
}

} // namespace
