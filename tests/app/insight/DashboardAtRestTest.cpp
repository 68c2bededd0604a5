#include "Brenmoralix/frame/DashboardModel.h"
#include "Brenmoralix/frame/PulsingMark.h"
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
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <optional>

// The dashboard open on each page with nothing changing: once a page has come in, it draws no frame
// until something changes. A page that animates by itself keeps the whole window drawing, as often
// as the display allows. The pages left are kept out of sight, where they do nothing, and start
// afresh when they show again.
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
// cards' entrance, a column's width), then draws nothing over three seconds. The overview's coach
// symbol pulses for as long as it is shown, on a surface of its own: the window draws no frame for it.
TEST_F(DashboardAtRestTest, EveryPageComesToRestAndDrawsNothingThere) {
    for (int round = 0; round < 2; ++round) {
        for (const SidebarEntry& entry : dashboard::sidebarEntries()) {
            SCOPED_TRACE(entry.tag.toStdString() + (round == 0 ? " (first visit)" : " (visited before)"));
            dashboard.select(entry.tag);
            const int comingIn = framesUntilStill(shown->window());
            EXPECT_GE(comingIn, 0) << "the page never came to rest";
            // The overview's cards rise in one after another over 0.6 s, a frame at every refresh,
            // and its pulses step with the window until their places stand still: more frames than
            // another page's, still far from an animation that never ends (which never comes to rest).
            const int comingInBound = entry.tag == QLatin1String("Overview") ? 90 : 40;
            EXPECT_LE(comingIn, comingInBound) << "frames drawn while the page came in";
            EXPECT_EQ(framesWithin(shown->window(), 3000), 0) << "frames drawn at rest";
        }
    }
}

PulsingMark* pulsingMark(QQuickWindow& shown, const QString& name) {
    return qobject_cast<PulsingMark*>(findItem(shown.contentItem(), name));
}

// The rounds the mark named `name` dims in, however it shows its steps, until `rounds` are seen or a
// minute has passed. Looked at every 50 ms, a quarter of a step: the page may make its marks anew.
int roundsOfThePulse(QQuickWindow& shown, const QString& name, int rounds) {
    int lows = 0;
    bool low = false;
    (void)QTest::qWaitFor(
        [&] {
            const PulsingMark* mark = pulsingMark(shown, name);
            const bool nowLow = mark && mark->pulseOpacity() < 0.6;
            lows += nowLow && !low ? 1 : 0;
            low = nowLow;
            return lows >= rounds;
        },
        60000);
    return lows;
}

// A wheel turned over the middle of the window's page area, `notches` down (negative: up).
void turnTheWheel(QQuickWindow& shown, int notches) {
    const QPointF over(shown.width() * 0.6, shown.height() / 2.0);
    for (int notch = 0; notch < std::abs(notches); ++notch) {
        const QPoint delta(0, notches > 0 ? -120 : 120);
        QWheelEvent wheel(over, shown.mapToGlobal(over), {}, delta, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                          false);
        QGuiApplication::sendEvent(&shown, &wheel);
        framesWithin(shown, 50);
    }
}

// Turns the wheel down until `item` lies whole inside the window, a notch at a time; false when it
// never did.
bool scrollIntoView(QQuickWindow& shown, QQuickItem* item) {
    for (int notch = 0; notch < 40; ++notch) {
        const QRectF place = testsupport::sceneRect(item);
        if (place.top() >= 0 && place.bottom() <= shown.height() - 40)
            return true;
        turnTheWheel(shown, 1);
        framesUntilStill(shown);
    }
    return false;
}

// Whether one of the surfaces shown over the window sits at `item`'s place.
bool aSurfaceShowsOver(QQuickWindow& shown, const QQuickItem* item) {
    const QRectF place = testsupport::sceneRect(item);
    const QRect wholePoints(place.topLeft().toPoint(), place.size().toSize());
    const QList<QWindow*> surfaces = shown.findChildren<QWindow*>(Qt::FindDirectChildrenOnly);
    return std::any_of(surfaces.begin(), surfaces.end(), [&](const QWindow* surface) {
        return surface->isVisible() && surface->geometry() == wholePoints;
    });
}

// The overview shown and still, and its coach scrolled into view; null when it cannot be seen.
PulsingMark* coachInView(DashboardModel& dashboard, QQuickWindow& window) {
    dashboard.select(QStringLiteral("Overview"));
    framesUntilStill(window);
    PulsingMark* const coach = pulsingMark(window, QStringLiteral("coachSymbol"));
    return coach && scrollIntoView(window, coach) ? coach : nullptr;
}

// A mark whose pulse marks a state (the coach on watch, a worn battery, adaptive mode on, a rule in
// force, the battery charging) pulses for as long as that state lasts and its page shows, on each
// visit: past the few rounds a pulse that only greeted the page would take. Once its page stands
// still, its steps are shown on its own surface, over the colour the window shows around it.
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
            const QString name = QString::fromLatin1(pulsing.symbol);
            EXPECT_GE(roundsOfThePulse(shown->window(), name, 4), 4) << "rounds of the pulse";

            PulsingMark* const mark = pulsingMark(shown->window(), name);
            ASSERT_NE(mark, nullptr);
            ASSERT_TRUE(scrollIntoView(shown->window(), mark));
            EXPECT_TRUE(QTest::qWaitFor([&] { return mark->pulsesOnItsOwnSurface(); }, 10000));
            EXPECT_TRUE(aSurfaceShowsOver(shown->window(), mark));
            const QRectF place = testsupport::sceneRect(mark);
            const QImage drawn = shown->window().grabWindow();
            const QColor around = drawn.pixelColor(place.topLeft().toPoint());
            EXPECT_LE(std::abs(around.red() - mark->backdrop().red()) +
                          std::abs(around.green() - mark->backdrop().green()) +
                          std::abs(around.blue() - mark->backdrop().blue()),
                      3)
                << "the steps' backdrop " << mark->backdrop().name().toStdString() << " against the window's "
                << around.name().toStdString();
        }
    }
}

// While something of the window is drawn over the coach (a popup) or the page scrolls, its steps are
// drawn with the window; its surface comes back, at its new place, once the page stands still.
TEST_F(DashboardAtRestTest, APulsingMarksSurfaceMakesWayForWhatTheWindowDrawsOverIt) {
    PulsingMark* const coach = coachInView(dashboard, shown->window());
    ASSERT_NE(coach, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return coach->pulsesOnItsOwnSurface(); }, 10000));

    double faintest = 1.0;
    QObject::connect(coach, &QQuickItem::opacityChanged, [&] { faintest = std::min(faintest, coach->opacity()); });
    QQmlComponent popupComponent(&engine);
    popupComponent.setData("import QtQuick.Controls\nPopup { x: 0; y: 0; width: 400; height: 300 }", QUrl());
    std::unique_ptr<QObject> popup(popupComponent.createWithInitialProperties(
        {{QStringLiteral("parent"), QVariant::fromValue(shown->window().contentItem())}}));
    ASSERT_NE(popup, nullptr) << popupComponent.errorString().toStdString();
    QMetaObject::invokeMethod(popup.get(), "open");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !coach->pulsesOnItsOwnSurface(); }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return faintest < 0.6; }, 10000))
        << "under the popup, the coach's own opacity steps";
    QMetaObject::invokeMethod(popup.get(), "close");
    EXPECT_TRUE(QTest::qWaitFor([&] { return coach->pulsesOnItsOwnSurface(); }, 10000));

    // A notch down keeps the coach in view, a little higher.
    const QRectF before = testsupport::sceneRect(coach);
    turnTheWheel(shown->window(), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return testsupport::sceneRect(coach) != before; }, 5000))
        << "the coach at " << before.y() << " of " << shown->window().height();
    framesUntilStill(shown->window());
    ASSERT_TRUE(QTest::qWaitFor([&] { return coach->pulsesOnItsOwnSurface(); }, 10000));
    EXPECT_TRUE(aSurfaceShowsOver(shown->window(), coach));
    EXPECT_EQ(framesWithin(shown->window(), 2000), 0) << "frames drawn at rest";
}

// A theme switched while the coach pulses on its own surface: its steps are drawn again over the new
// card face, the colour the window now shows around it.
TEST_F(DashboardAtRestTest, APulsingMarksSurfaceFollowsASwitchOfTheme) {
    PulsingMark* const coach = coachInView(dashboard, shown->window());
    ASSERT_NE(coach, nullptr);
    KXTheme& theme = KXTheme::instance();
    const ThemeMode before = theme.themeMode();
    for (const ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
        SCOPED_TRACE(mode == ThemeMode::dark ? "dark" : "light");
        theme.setThemeMode(mode);
        framesUntilStill(shown->window());
        ASSERT_TRUE(QTest::qWaitFor([&] { return coach->pulsesOnItsOwnSurface(); }, 10000));
        EXPECT_EQ(coach->backdrop(), theme.cardFace());
        const QColor around =
            shown->window().grabWindow().pixelColor(testsupport::sceneRect(coach).topLeft().toPoint());
        EXPECT_LE(std::abs(around.red() - coach->backdrop().red()) +
                      std::abs(around.green() - coach->backdrop().green()) +
                      std::abs(around.blue() - coach->backdrop().blue()),
                  3)
            << around.name().toStdString() << " around the coach";
    }
    theme.setThemeMode(before);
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

// Waits, with a generous bound, until `done` holds, the window drawing meanwhile.
template <class Done> bool comesTo(QQuickWindow& window, Done done) {
    return QTest::qWaitFor(
        [&] {
            window.update();
            return done();
        },
        10000);
}

// The sidebar entry of `tag` clicked, as a user clicks it.
void openFromTheSidebar(QQuickWindow& window, const char* tag) {
    QQuickItem* entry = findItem(window.contentItem(), QStringLiteral("sidebarItem-") + QLatin1String(tag));
    ASSERT_NE(entry, nullptr) << tag;
    testsupport::click(window, testsupport::sceneRect(entry).center());
}

// A page visited again is the one built at its first visit, started afresh as a page built anew
// would be: the thermal chart on its first mode, the ecosystem's status sent again, the overview's
// cards rising in again from transparent and its column at its top. The pages left stop what they
// did while shown: a running calibration's spinner and the overview's coach draw no frame out of
// sight, and the drain alert waits for the calibration page to show.
TEST_F(DashboardAtRestTest, APageVisitedAgainStartsAfreshAndThePagesLeftStandStill) {
    QQuickWindow& window = shown->window();
    const auto named = [&](const char* name) { return findItem(window.contentItem(), QLatin1String(name)); };
    const auto overviewCards = [&] {
        QList<QQuickItem*> cards;
        testsupport::collectNamed(window.contentItem(), QStringLiteral("overviewCard"), cards);
        return cards;
    };
    const auto cardsIn = [&] {
        const QList<QQuickItem*> cards = overviewCards();
        return cards.size() == 4 &&
               std::all_of(cards.begin(), cards.end(), [](QQuickItem* card) { return card->opacity() >= 0.99; });
    };
    EcosystemInputs signedIn;
    signedIn.isSignedIn = true;
    pageModels.ecosystem.setInputs(signedIn);
    QSignalSpy statusSent(&pageModels.ecosystem, &EcosystemPageModel::syncRequested);

    openFromTheSidebar(window, "Thermal");
    testsupport::settle();
    const QPointer<QQuickItem> thermal = named("thermalHistoryView");
    ASSERT_NE(thermal, nullptr);
    testsupport::click(window, testsupport::sceneRect(named("chartMode-temperature")).center());
    EXPECT_TRUE(pages->thermal()->showsTemperature());
    openFromTheSidebar(window, "Ecosystem");
    testsupport::settle();
    EXPECT_EQ(statusSent.count(), 1);
    openFromTheSidebar(window, "Thermal");
    testsupport::settle();
    ASSERT_EQ(named("thermalHistoryView"), thermal.data()) << "the page was built again";
    EXPECT_TRUE(thermal->isVisible());
    EXPECT_FALSE(pages->thermal()->showsTemperature());
    EXPECT_TRUE(named("chartMode-thermal")->property("checked").toBool());
    openFromTheSidebar(window, "Ecosystem");
    testsupport::settle();
    EXPECT_EQ(statusSent.count(), 2);

    // A calibration running, its page left during the drain.
    CalibrationInputs calibrating;
    calibrating.phase = CalibrationPhase::dischargingToLow;
    calibrating.percentage = 30;
    pageModels.calibration.setInputs(calibrating);
    openFromTheSidebar(window, "Calibration");
    testsupport::settle();
    ASSERT_TRUE(pageModels.calibration.spinning());
    openFromTheSidebar(window, "Overview");
    ASSERT_TRUE(comesTo(window, cardsIn)) << "the overview's cards never came in";
    // Scrolled down with the wheel, as a user scrolls.
    QQuickItem* overview = named("overviewView");
    ASSERT_NE(overview, nullptr);
    auto* column = overview->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(column, nullptr);
    const QPointF over = testsupport::sceneRect(overview).center();
    const auto scroll = [&](Qt::ScrollPhase phase, QPoint pixels) {
        QWheelEvent wheel(over, window.mapToGlobal(over), pixels, pixels, Qt::NoButton, Qt::NoModifier, phase, false);
        QGuiApplication::sendEvent(&window, &wheel);
        framesWithin(window, 20); // a touchpad's events come a frame or so apart
    };
    scroll(Qt::ScrollBegin, {});
    for (int turn = 0; turn < 5; ++turn)
        scroll(Qt::ScrollUpdate, {0, -60});
    scroll(Qt::ScrollEnd, {});
    ASSERT_TRUE(comesTo(window, [&] { return column->property("contentY").toDouble() > 20; }));

    openFromTheSidebar(window, "Settings");
    framesUntilStill(window);
    EXPECT_EQ(framesWithin(window, 2000), 0) << "frames drawn for the pages out of sight";
    calibrating.percentage = 9;
    pageModels.calibration.setInputs(calibrating);
    EXPECT_FALSE(pageModels.calibration.drainAlert()) << "the drain alert was raised out of sight";

    openFromTheSidebar(window, "Overview");
    const QList<QQuickItem*> cards = overviewCards();
    ASSERT_EQ(cards.size(), 4);
    for (QQuickItem* card : cards)
        EXPECT_EQ(card->opacity(), 0) << "a card shown at once, without its entrance";
    EXPECT_EQ(column->property("contentY").toDouble(), column->property("originY").toDouble())
        << "the page kept its place";
    EXPECT_TRUE(comesTo(window, cardsIn)) << "the overview's cards never came in again";

    openFromTheSidebar(window, "Calibration");
    testsupport::settle();
    calibrating.percentage = 30;
    pageModels.calibration.setInputs(calibrating);
    calibrating.percentage = 9;
    pageModels.calibration.setInputs(calibrating);
    EXPECT_TRUE(pageModels.calibration.drainAlert()) << "no drain alert on the page shown again";
}

// Tab walks the frame and the page that shows, never a page out of sight, with every page of the
// walk's visited before. A page that goes takes the keyboard with it, as a page destroyed did: a key
// pressed after the switch reaches no control out of sight.
TEST_F(DashboardAtRestTest, TabWalksOnlyThePageThatShows) {
    QQuickWindow& window = shown->window();
    window.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    for (const char* tag : {"Scheduler", "Automation", "Calibration", "Settings"}) {
        openFromTheSidebar(window, tag);
        testsupport::settle();
    }
    QQuickItem* area = findItem(window.contentItem(), QStringLiteral("pageArea"));
    QQuickItem* settings = findItem(window.contentItem(), QStringLiteral("settingsView"));
    ASSERT_TRUE(area && settings);
    QQuickItem* lastOnPage = nullptr;
    int onPage = 0;
    testsupport::tabThroughControls(window, [&](QQuickItem* control) {
        if (!area->isAncestorOf(control))
            return; // the sidebar's
        EXPECT_TRUE(settings->isAncestorOf(control))
            << testsupport::describe(control).toStdString() << " of a page out of sight took the keyboard";
        lastOnPage = control;
        ++onPage;
    });
    EXPECT_GT(onPage, 8);

    ASSERT_NE(lastOnPage, nullptr);
    lastOnPage->forceActiveFocus(Qt::TabFocusReason);
    NavigateNotice::instance().post(QVariantMap{{QStringLiteral("tab"), QStringLiteral("Automation")}});
    testsupport::settle();
    ASSERT_EQ(dashboard.selectedTab(), QStringLiteral("Automation"));
    QQuickItem* focused = window.activeFocusItem();
    EXPECT_FALSE(focused && settings->isAncestorOf(focused))
        << testsupport::describe(focused).toStdString() << " kept the keyboard out of sight";
    testsupport::pressTab(window);
    testsupport::settle();
    focused = window.activeFocusItem();
    ASSERT_NE(focused, nullptr);
    EXPECT_TRUE(focused->isVisible()) << testsupport::describe(focused).toStdString();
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

// The overview's facts change while the page is out of sight, and the window changes size before
// the page shows again (Qt Quick Layouts 6.4 crash when a layout is arranged while it still holds a
// row that went): the cards out of sight stay as they were, and the page shows the new facts on
// cards standing in a grid, each in a place of its own.
TEST_F(DashboardAtRestTest, APageChangedOutOfSightIsLaidOutWhenItShows) {
    QQuickWindow& window = shown->window();
    const QSize sizes[] = {QSize(1000, 680), QSize(1100, 720)};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        dashboard.select(QStringLiteral("Overview"));
        framesUntilStill(window);
        QList<QQuickItem*> before;
        testsupport::collectNamed(window.contentItem(), QStringLiteral("overviewCard"), before);
        dashboard.select(QStringLiteral("Notifications"));
        framesUntilStill(window);
        window.resize(sizes[round % 2]);
        // As the battery's facts would arrive, and as the page reads them again when it shows.
        batteryInfo.cycleCount = 100 + round;
        pages->overview()->setHardwareInfo(batteryInfo);
        framesUntilStill(window);
        QList<QQuickItem*> outOfSight;
        testsupport::collectNamed(window.contentItem(), QStringLiteral("overviewCard"), outOfSight);
        EXPECT_EQ(outOfSight, before) << "cards made anew out of sight";
        dashboard.select(QStringLiteral("Overview"));
        framesUntilStill(window);
        QQuickItem* cycles = findItem(window.contentItem(), QStringLiteral("cardValue-Cycles"));
        ASSERT_NE(cycles, nullptr);
        EXPECT_EQ(cycles->property("text").toString(), QString::number(100 + round));
        QList<QQuickItem*> cards;
        testsupport::collectNamed(window.contentItem(), QStringLiteral("overviewCard"), cards);
        EXPECT_EQ(cards.size(), 4);
        QSet<std::pair<int, int>> places;
        for (QQuickItem* card : cards)
            places.insert({int(card->x()), int(card->y())});
        EXPECT_EQ(places.size(), cards.size()) << "cards piled in one place";
    }
}

// The overview's rows are made anew while it shows, and the window changes size before the next
// frame: the layouts forget the rows that went at once, so the resize arranges only the rows there are.
TEST_F(DashboardAtRestTest, RowsMadeAnewOnAShownPageSurviveAResizeBeforeTheNextFrame) {
    QQuickWindow& window = shown->window();
    const QSize sizes[] = {QSize(1000, 680), QSize(1100, 720)};
    dashboard.select(QStringLiteral("Overview"));
    framesUntilStill(window);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        window.resize(sizes[round % 2]);
        batteryInfo.cycleCount = 200 + round;
        pages->overview()->setHardwareInfo(batteryInfo);
        framesUntilStill(window);
        QQuickItem* cycles = findItem(window.contentItem(), QStringLiteral("cardValue-Cycles"));
        ASSERT_NE(cycles, nullptr);
        EXPECT_EQ(cycles->property("text").toString(), QString::number(200 + round));
    }
}

// The fleet's groups, whose list changes in place, change while the ecosystem page is out of sight
// and the window changes size before it shows again: the page shows the groups there are then.
TEST_F(DashboardAtRestTest, FleetGroupsChangedOutOfSightShowWithThePage) {
    QQuickWindow& window = shown->window();
    EcosystemInputs signedIn;
    signedIn.isSignedIn = true;
    pageModels.ecosystem.setInputs(signedIn);
    const auto fleetIn = [&](const QStringList& groups) {
        FleetGridInputs fleet;
        fleet.thisDeviceID = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000000");
        fleet.thisMacName = QStringLiteral("This Mac");
        for (int n = 0; n < groups.size(); ++n) {
            SharedBatteryState mac;
            mac.deviceID = QStringLiteral("0A1B2C3D-0000-4000-8000-%1").arg(n + 1, 12, 10, QLatin1Char('0'));
            mac.deviceName = QStringLiteral("Mac %1").arg(n + 1);
            mac.percentage = 50;
            mac.platform = QStringLiteral("macOS");
            mac.fleetGroup = groups[n];
            fleet.fleet.push_back(mac);
        }
        pageModels.grid.setInputs(fleet);
    };
    const auto groupsShown = [&] {
        QList<QQuickItem*> names;
        testsupport::collectNamed(window.contentItem(), QStringLiteral("fleetGroupName"), names);
        QStringList shownNames;
        for (QQuickItem* name : names) {
            if (name->isVisible())
                shownNames << name->property("text").toString();
        }
        return shownNames;
    };
    const QSize sizes[] = {QSize(1000, 680), QSize(1100, 720)};
    const QStringList rounds[] = {{QStringLiteral("Home"), QStringLiteral("Work"), QStringLiteral("Lab")},
                                  {QStringLiteral("Work")},
                                  {QStringLiteral("Home"), QStringLiteral("Lab")},
                                  {}};
    fleetIn(rounds[0]);
    for (int round = 1; round < 4; ++round) {
        SCOPED_TRACE(round);
        dashboard.select(QStringLiteral("Ecosystem"));
        framesUntilStill(window);
        dashboard.select(QStringLiteral("Notifications"));
        framesUntilStill(window);
        window.resize(sizes[round % 2]);
        fleetIn(rounds[round]);
        framesUntilStill(window);
        dashboard.select(QStringLiteral("Ecosystem"));
        framesUntilStill(window);
        QStringList expected = rounds[round];
        expected.sort();
        EXPECT_EQ(groupsShown(), expected);
    }
}

} // namespace
