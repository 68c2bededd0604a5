/*
 * Drives the dashboard window in-process through its models, invoked signals and simulated key and
 * mouse events, then finds items by object name and compares their properties. The fixture builds
 * fresh models, a QML engine and a window for a test, and the suite runs once per theme. Tests
 * push inputs or a selected tab into the models, usually call settle(), and then read the items.
 * The theme is a process-wide singleton, so tests that switch it also put it back. Some tests save
 * a screenshot whose name carries the theme.
 */
#include "Brenmoralix/frame/DashboardModel.h"
#include "Brenmoralix/frame/SettingsPageModel.h"
#include "Brenmoralix/frame/Theme.h"
#include "tests/app/QuickViewSupport.h"
#include "tests/core/model/ModelFakes.h"
#include "tests/support/DashboardWindow.h"

#include "core/model/ModelSettings.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>

#include <functional>
#include <memory>

namespace {

using testsupport::accessibilityProblems;
using testsupport::artifactsDir;
using testsupport::findItem;
using testsupport::settle;

// The parameter is the theme a test starts in. SetUp leaves a shown, settled window with the
// model's default tab; a test that needs the settings page selects it itself.
class DashboardRenderTest : public ::testing::TestWithParam<ThemeMode> {
protected:
    // Qt Quick takes the graphics API before the first window exists, so this belongs to the suite
    // and not to SetUp. The software renderer lets grabWindow() work on machines without a GPU.
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void SetUp() override {
        // The singleton keeps whatever the previous test left, so the theme is set before the
        // window is built.
        KXTheme::instance().setThemeMode(GetParam());
        model.setInputs({true, QStringLiteral("2.1"), QStringLiteral("https://downloads.brenmoralix.app/b"),
                         QStringLiteral("https://downloads.brenmoralix.app/notes")});
        // Settings is the one page handed a view model here. The first test relies on that when it
        // works out which pages show the placeholder.
        shown = std::make_unique<testsupport::DashboardWindow>(
            engine, model, testsupport::DashboardPages{{{QStringLiteral("Settings"), QVariant::fromValue(&settings)}}},
            QSize(1100, 720));
        ASSERT_TRUE(shown->isReady()) << shown->errorString().toStdString();
        window = &shown->window();
        settle();
    }

    // A missing item is recorded as a failure but does not end the test, and null is returned.
    // Callers that go on using the item assert on it first; where absence is a valid result, the
    // tests call findItem directly.
    QQuickItem* find(const QString& name) {
        QQuickItem* item = findItem(window->contentItem(), name);
        EXPECT_NE(item, nullptr) << name.toStdString();
        return item;
    }

    // Writes for example dashboard-collapsed-dark.png. The name uses the test parameter and not
    // the current theme, so a test that switched themes must switch back before saving. The ASSERT
    // leaves this helper only; the calling test carries on.
    void save(const QString& what) {
        const QImage image = window->grabWindow();
        ASSERT_FALSE(image.isNull());
        const QString theme = GetParam() == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
        EXPECT_TRUE(image.save(artifactsDir() + QStringLiteral("/dashboard-%1-%2.png").arg(what, theme)));
    }

    platform::MemoryPreferences preferences;
    DashboardModel model{preferences, {}};
    SettingsPageModel settings;
    QQmlEngine engine;
    // Declared after the engine and both models, so it is destroyed before them and the QML never
    // outlives the objects it is bound to. The window pointer below is borrowed from it.
    std::unique_ptr<testsupport::DashboardWindow> shown;
    QQuickWindow* window = nullptr;
};

TEST_P(DashboardRenderTest, EachSidebarEntryOpensItsPage) {
    EXPECT_TRUE(find(QStringLiteral("updateBanner"))->isVisible());
    EXPECT_EQ(find(QStringLiteral("bannerText"))->property("text").toString(), "Brenmoralix 2.1 is available");
    EXPECT_TRUE(find(QStringLiteral("bannerNotes"))->isVisible());
    EXPECT_NEAR(find(QStringLiteral("dashboardSidebar"))->width(), 280, 0.5);

    // Walks the same list the sidebar is checked against, so a newly added entry is covered
    // without a change here.
    for (const SidebarEntry& entry : dashboard::sidebarEntries()) {
        QQuickItem* item = find(QStringLiteral("sidebarItem-") + entry.tag);
        ASSERT_NE(item, nullptr);
        EXPECT_TRUE(item->isVisible()) << entry.tag.toStdString();
        // Emits the item's signal by name instead of sending a mouse event, so this covers what a
        // click does, not whether the pointer can hit the item.
        QMetaObject::invokeMethod(item, "clicked");
        settle();
        EXPECT_EQ(model.selectedTab(), entry.tag);
        EXPECT_TRUE(item->property("selected").toBool()) << entry.tag.toStdString();
        // A page with a view and a view model shows it; any other page shows the marked placeholder.
        const bool built = !entry.view.isEmpty() && entry.tag == QLatin1String("Settings");
        // Both sides are booleans: the placeholder's absence must equal built. For Settings with a
        // view, the lookup gives null and true matches true; for an entry without one, the
        // placeholder must be found, so false matches false.
        EXPECT_EQ(findItem(window->contentItem(), QStringLiteral("pendingPage")) == nullptr, built)
            << entry.tag.toStdString();
        save(entry.tag);
    }
}

TEST_P(DashboardRenderTest, AnUnknownTagShowsThePlaceholderAndCollapsingNarrowsTheSidebar) {
    model.appeared();
    // The tab arrives through the shared notice instead of select(). No sidebar entry has this
    // tag, which the loop below confirms by finding none selected.
    NavigateNotice::instance().post(QVariantMap{{QStringLiteral("tab"), QStringLiteral("overview")}});
    settle();
    QQuickItem* placeholder = find(QStringLiteral("pagePlaceholder"));
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->property("text").toString(), "Select an item to view insights");
    for (const SidebarEntry& entry : dashboard::sidebarEntries())
        EXPECT_FALSE(find(QStringLiteral("sidebarItem-") + entry.tag)->property("selected").toBool());

    QQuickItem* moon = find(QStringLiteral("appearance-moon"));
    ASSERT_NE(moon, nullptr);
    // In the light run this really switches the theme; in the dark run it checks that choosing the
    // current theme keeps it.
    QMetaObject::invokeMethod(moon, "clicked");
    EXPECT_EQ(KXTheme::instance().themeMode(), ThemeMode::dark);
    EXPECT_TRUE(moon->property("current").toBool());
    EXPECT_FALSE(find(QStringLiteral("appearance-sun.max"))->property("current").toBool());
    // Restores the parameter's theme so that the collapsed screenshot matches the theme in its
    // file name.
    KXTheme::instance().setThemeMode(GetParam());

    // Empty inputs take away the available update, so the banner checked as visible in the first
    // test has to be hidden below.
    model.setInputs({});
    model.toggleSidebar();
    // The width animates; wait for its end with a generous bound.
    QQuickItem* sidebar = find(QStringLiteral("dashboardSidebar"));
    ASSERT_NE(sidebar, nullptr);
    QElapsedTimer waited;
    waited.start();
    // The loop stops at 52.5, the upper edge of the tolerance checked afterwards (52 plus 0.5).
    // update() keeps requesting frames while the animation runs. If five seconds pass first, the
    // loop just ends and the width check reports the failure.
    while (sidebar->width() > 52.5 && waited.elapsed() < 5000) {
        window->update();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_FALSE(find(QStringLiteral("updateBanner"))->isVisible());
    EXPECT_FALSE(find(QStringLiteral("appearanceRow"))->isVisible());
    EXPECT_TRUE(find(QStringLiteral("sidebarExpandButton"))->isVisible());
    EXPECT_NEAR(sidebar->width(), 52, 0.5);
    save(QStringLiteral("collapsed"));
}

// The SMC health card opens without the Alt-click that desktops take for moving windows: from the
// header's context menu and from the keyboard.
TEST_P(DashboardRenderTest, TheDiagnosticsOpenFromTheHeadersMenuAndFromTheKeyboard) {
    model.select(QStringLiteral("Settings"));
    settle();
    QQuickItem* header = find(QStringLiteral("settingsHeader"));
    ASSERT_NE(header, nullptr);
    // A point inside the header, 40 right and 10 down from its corner, turned into scene
    // coordinates because the event is sent to the window, which finds the item under it.
    const QPointF at = header->mapToScene(QPointF(40, 10));
    const QPointF global = window->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, at, global, Qt::RightButton, Qt::RightButton, {});
    QGuiApplication::sendEvent(window, &press);
    // The held buttons are empty here, unlike in the press: by the time of a release the right
    // button is no longer down.
    QMouseEvent release(QEvent::MouseButtonRelease, at, at, global, Qt::RightButton, Qt::NoButton, {});
    QGuiApplication::sendEvent(window, &release);
    settle();
    // The menu is searched among the window's QObject descendants, not in the visual item tree
    // that findItem walks from contentItem().
    QObject* menu = window->findChild<QObject*>(QStringLiteral("diagnosticsMenu"));
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->property("opened").toBool()) << "no context menu on the header";
    QObject* item = window->findChild<QObject*>(QStringLiteral("diagnosticsMenuItem"));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->property("text").toString(), "Show SMC Health");
    QMetaObject::invokeMethod(item, "triggered");
    settle();
    EXPECT_TRUE(settings.showAdvancedDiagnostics());
    EXPECT_NE(findItem(window->contentItem(), QStringLiteral("smcHealthCard")), nullptr);

    // Through the platform's key path, where shortcuts are matched (for the window that has focus).
    window->requestActivate();
    // Stops the test if the window never becomes active, since the shortcut below would then have
    // no focused window to match in.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    // The menu has just turned the diagnostics on, so the same toggle from the keyboard must turn
    // them off.
    testsupport::keyClick(*window, Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
    settle();
    EXPECT_FALSE(settings.showAdvancedDiagnostics()) << "Ctrl+Alt+D did not hide the diagnostics";
}

// Return and Enter work a focused sidebar entry as Space does; in a field Return stays the field's.
TEST_P(DashboardRenderTest, ReturnAndEnterOpenTheFocusedSidebarEntry) {
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    // The two keys open different entries. If both opened Settings, the second check would pass on
    // the selection left by the first key.
    const struct {
        const char* tag;
        Qt::Key key;
    } cases[] = {{"Settings", Qt::Key_Return}, {"Notifications", Qt::Key_Enter}};
    for (const auto& c : cases) {
        QQuickItem* entry = find(QStringLiteral("sidebarItem-") + QLatin1String(c.tag));
        ASSERT_NE(entry, nullptr);
        // Focus is given with the Tab reason, as a keyboard user would bring it there.
        entry->forceActiveFocus(Qt::TabFocusReason);
        settle();
        testsupport::keyClick(*window, c.key);
        settle();
        EXPECT_EQ(model.selectedTab(), QString::fromLatin1(c.tag));
    }
}

// The Advanced Control hint, coloured from a theme role, takes the other theme's colour at once.
TEST_P(DashboardRenderTest, TheSettingsPageHintFollowsAThemeSwitch) {
    model.select(QStringLiteral("Settings"));
    settle();
    KXTheme& theme = KXTheme::instance();
    // Switches to the opposite of the starting theme, so the colour has to change in both runs.
    theme.setThemeMode(GetParam() == ThemeMode::dark ? ThemeMode::light : ThemeMode::dark);
    QQuickItem* hint = find(QStringLiteral("nativeLine"));
    ASSERT_NE(hint, nullptr);
    // No settle() comes between the switch and this check, so the binding must have updated
    // synchronously. Comparing rgba() ignores the colour spec that QColor's own equality also
    // takes into account.
    EXPECT_EQ(hint->property("color").value<QColor>().rgba(), theme.textColor(QStringLiteral("secondary")).rgba());
    theme.setThemeMode(GetParam());
}

// A keyboard user on the settings page sees where the focus is: each control it reaches draws its
// ring and is scrolled fully into view.
TEST_P(DashboardRenderTest, TabShowsEachControlOfTheSettingsPageWithItsFocusRing) {
    model.select(QStringLiteral("Settings"));
    settle();
    QQuickItem* page = find(QStringLiteral("settingsView"));
    ASSERT_NE(page, nullptr);
    // Taken once, in scene coordinates: the page's frame stays put while its content scrolls. The
    // controls' rectangles are measured in the callback, after focus has moved to them.
    const QRectF viewport = testsupport::sceneRect(page);
    QStringList problems;
    int onPage = 0;
    // The ring is required of every control Tab reaches, including those in the sidebar; the
    // position is checked only for descendants of the settings page. Problems are gathered so that
    // one run lists them all.
    testsupport::tabThroughControls(*window, [&](QQuickItem* control) {
        QQuickItem* ring = findItem(control, QStringLiteral("focusRing"));
        if (!ring || !ring->isVisible())
            problems.append(testsupport::describe(control) + QStringLiteral(": no focus ring"));
        if (!page->isAncestorOf(control))
            return;
        ++onPage;
        const QRectF bounds = testsupport::sceneRect(control);
        // Vertical bounds only, with half a pixel of slack for rounding.
        if (bounds.top() < viewport.top() - 0.5 || bounds.bottom() > viewport.bottom() + 0.5)
            problems.append(testsupport::describe(control) + QStringLiteral(": out of view"));
    });
    // Without a minimum count, a Tab walk that never entered the page would leave the list empty
    // and pass.
    EXPECT_GT(onPage, 8);
    EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
}

// The finish of the cards: titles led by their symbols, the two device cards titled as headlines,
// the low-battery slider in orange, hairlines between the profile rows and their switches in one
// column, and the Emergency Stop with its symbol.
TEST_P(DashboardRenderTest, TheSettingsCardsCarryTheirSymbolsDividersAndTints) {
    SettingsInputs in;
    in.smartSystemModeSupported = true;
    in.smartSystemModeActive = true;
    in.calibrationGuardActive = true;
    settings.setInputs(in);
    model.select(QStringLiteral("Settings"));
    settle();
    settings.toggleDiagnostics(); // the page starts without them each time it opens
    settle();
    KXTheme& theme = KXTheme::instance();
    const struct {
        const char* title;
        const char* symbol;
    } titles[] = {{"aboutTitle", "info.circle.fill"},
                  {"lowBatteryTitle", "battery.25percent"},
                  {"smcHealthTitle", "gear.circle.fill"},
                  {"emergencyStop", "bolt.slash.fill"}};
    for (const auto& t : titles) {
        QQuickItem* title = find(QString::fromLatin1(t.title));
        ASSERT_NE(title, nullptr) << t.title;
        // Searches inside the title's own subtree, because the symbols share one object name and a
        // search from the window could return another title's.
        QQuickItem* symbol = findItem(title, QStringLiteral("titleSymbol"));
        ASSERT_NE(symbol, nullptr) << t.title << " has no symbol";
        EXPECT_EQ(symbol->property("name").toString(), QLatin1String(t.symbol)) << t.title;
        EXPECT_TRUE(symbol->isVisible()) << t.title;
    }
    for (const char* row : {"launchAtLoginRow", "magsafeRow"}) {
        QQuickItem* title = findItem(find(QString::fromLatin1(row)), QStringLiteral("toggleTitle"));
        ASSERT_NE(title, nullptr) << row;
        // Weight and pixel size are compared one by one, so other differences between the two
        // fonts do not count.
        EXPECT_EQ(title->property("font").value<QFont>().weight(), theme.headlineFont().weight()) << row;
        EXPECT_EQ(title->property("font").value<QFont>().pixelSize(), theme.headlineFont().pixelSize()) << row;
    }
    EXPECT_EQ(find(QStringLiteral("lowBatterySlider"))->property("tint").value<QColor>().rgba(), theme.orange().rgba());

    QQuickItem* card = find(QStringLiteral("profileCard"));
    QList<QQuickItem*> dividers;
    // A std::function and not auto, because the lambda calls itself by name. It walks the whole
    // subtree, since dividers may sit at any depth, and skips hidden ones.
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
        if (item->objectName() == QLatin1String("profileDivider") && item->isVisible())
            dividers.append(item);
        for (QQuickItem* child : item->childItems())
            collect(child);
    };
    collect(card);
    // Four profile rows have three gaps between neighbours, hence three hairlines and none before
    // the first or after the last row.
    EXPECT_EQ(dividers.size(), 3);
    // The first row's right edge is the reference for rows 1 to 3.
    const qreal right = testsupport::sceneRect(find(QStringLiteral("profile-0"))).right();
    for (int profile = 1; profile < 4; ++profile)
        EXPECT_NEAR(testsupport::sceneRect(find(QStringLiteral("profile-%1").arg(profile))).right(), right, 0.5)
            << "profile " << profile << "'s switch is out of line";
    save(QStringLiteral("settings-finish"));
}

TEST_P(DashboardRenderTest, TheSettingsPageShowsItsCards) {
    SettingsInputs in;
    in.calibrating = true;
    in.temporaryOverride = true;
    in.smartSystemModeSupported = true;
    in.chargeLimit = 85;
    // With the limit of 85 this puts the recharge point at 82.5, which the buffer line below must
    // show as 82, not 83.
    in.hysteresis = 2.5;
    in.updateState = 3;
    in.latestVersion = QStringLiteral("2.1");
    in.appVersion = QStringLiteral("1.4.0");
    settings.setInputs(in);
    // No ModelSettings is bound in this test, so the value goes straight into the map the page
    // reads.
    settings.settings()->insert(QStringLiteral("magsafeLEDEnabled"), true);
    model.select(QStringLiteral("Settings"));
    settle();
    ASSERT_NE(find(QStringLiteral("settingsView")), nullptr);
    for (const char* card :
         {"calibrationBanner", "quickChargeBanner", "nativeLimitCard", "thresholdCard", "sailingCard", "profileCard",
          "lowBatteryCard", "launchAtLoginCard", "magsafeCard", "aboutCard", "downloadUpdate"})
        EXPECT_TRUE(find(QString::fromLatin1(card))->isVisible()) << card;
    EXPECT_EQ(find(QStringLiteral("thresholdValue"))->property("text").toString(), "85%");
    EXPECT_FALSE(find(QStringLiteral("limitSlider"))->isEnabled());
    EXPECT_EQ(find(QStringLiteral("limitSlider"))->property("from").toDouble(), 20);
    EXPECT_EQ(find(QStringLiteral("bufferLine"))->property("text").toString(),
              "Charging resumes when battery drops to 82%");
    EXPECT_FALSE(find(QStringLiteral("smartSystemModeNote"))->isVisible());
    EXPECT_FALSE(find(QStringLiteral("emergencyStop"))->isVisible());
    save(QStringLiteral("settings"));

    // The Alt-click route to the diagnostics, called on the model directly. It comes after the
    // screenshot, which therefore shows the page without them.
    settings.headerClicked(int(Qt::AltModifier));
    settle();
    EXPECT_EQ(find(QStringLiteral("smcTitle"))->property("text").toString(), "Checking SMC connection...");
    // Delivers a failed probe by hand. Until it arrives the card shows its checking text, so the
    // order of these two checks matters.
    settings.smcProbed(false, 0, QStringLiteral("Daemon unavailable"));
    EXPECT_EQ(find(QStringLiteral("smcDetail"))->property("text").toString(), "Daemon unavailable");
}

// The settings page's plain switches and its low-battery slider show the model's settings by name: a
// key on a control writes its setting through the model's setter, and a control follows its setting
// when it changes elsewhere.
TEST_P(DashboardRenderTest, TheSettingsControlsEditTheModelsSettingsAndFollowThem) {
    platform::ManualScheduler clock;
    ModelSettings modelSettings(clock, std::make_shared<platform::MemoryPreferences>(),
                                std::make_shared<modeltest::RecordingReminders>());
    // From here the page's map and this ModelSettings are tied both ways; the test first edits
    // through the controls, then through the setters.
    settings.settings()->bind(modelSettings);
    window->requestActivate();
    model.select(QStringLiteral("Settings"));
    settle();
    QQuickItem* magsafe = findItem(find(QStringLiteral("magsafeRow")), QStringLiteral("toggleSwitch"));
    QQuickItem* slider = find(QStringLiteral("lowBatterySlider"));
    ASSERT_TRUE(magsafe && slider);
    magsafe->forceActiveFocus(Qt::TabFocusReason);
    testsupport::keyClick(*window, Qt::Key_Space);
    settle();
    EXPECT_TRUE(modelSettings.magsafeLEDEnabled());
    EXPECT_TRUE(magsafe->property("checked").toBool());
    slider->forceActiveFocus(Qt::TabFocusReason);
    // One key press must reach the model as 21, not merely move the handle.
    testsupport::keyClick(*window, Qt::Key_Right);
    settle();
    EXPECT_EQ(modelSettings.lowBatteryLimit(), 21);

    // These changes come after the user's edits on purpose: a control whose binding was
    // overwritten by its own input would stay at on and 21 instead of following to off and 30.
    modelSettings.setMagsafeLEDEnabled(false);
    modelSettings.setLowBatteryLimit(30);
    settle();
    EXPECT_FALSE(magsafe->property("checked").toBool());
    EXPECT_EQ(slider->property("value").toDouble(), 30);
}

// The sidebar, the banner and every card of the settings page, expanded and collapsed: each control
// has an accessible name and role, and Tab reaches it.
TEST_P(DashboardRenderTest, EveryControlHasANameAndIsReachableByTab) {
    SettingsInputs in;
    in.smartSystemModeSupported = true;
    in.updateState = 3;
    in.latestVersion = QStringLiteral("2.1");
    settings.setInputs(in);
    model.select(QStringLiteral("Settings"));
    // Opens the diagnostics so that their card is part of the accessibility check too.
    settings.headerClicked(int(Qt::AltModifier));
    settle();
    QStringList problems = accessibilityProblems(*window);
    EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();

    // Collapsing hides the appearance row and shows the expand button, so the set of reachable
    // controls changes and is checked again.
    model.toggleSidebar();
    settle();
    problems = accessibilityProblems(*window);
    EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
}

// Runs each test twice, with names ending in /Light and /Dark, which can be used in a test filter.
INSTANTIATE_TEST_SUITE_P(Themes, DashboardRenderTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return info.param == ThemeMode::dark ? "Dark" : "Light"; });

} // namespace
