#include "Brenmoralix/frame/DashboardModel.h"
#include "Brenmoralix/frame/Theme.h"
#include "Brenmoralix/pages/insight/InsightPages.h"

#include "tests/app/QuickViewSupport.h"
#include "tests/app/control/ScheduleSample.h"
#include "tests/app/insight/InsightTestHistory.h"
#include "tests/core/model/ModelFakes.h"
#include "tests/support/DashboardWindow.h"
#include "tests/support/SampleBatteryFacts.h"
#include "tests/support/UnboundPageModels.h"

#include "platform/calendar/MemoryEventStore.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <set>

namespace {

using namespace modeltest;
using testsupport::artifactsDir;
using testsupport::collectNamed;
using testsupport::findItem;
using testsupport::sceneRect;
using testsupport::settle;
using testsupport::textProblems;

// Waits, with a generous bound, until `done` holds, letting the scene draw meanwhile.
template <class Done> bool waitFor(QQuickWindow& window, Done done) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 10000) {
        window.update();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

enum class Battery { mainsCharging, heldAtLimit, onBattery };

class InsightRenderTest : public ::testing::TestWithParam<ThemeMode> {
protected:
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void SetUp() override {
        KXTheme::instance().setThemeMode(GetParam());
        auto ownedClient = std::make_unique<FakeDaemonClient>();
        model = std::make_unique<BatteryModel>(
            std::move(ownedClient), std::make_unique<FakeBatteryReader>(),
            BatteryModelCollaborators{&platform::Scheduler::shared(), modelPreferences,
                                      std::make_shared<RecordingReminders>(), std::make_shared<RecordingNotices>(),
                                      std::make_shared<RecordingFleet>(),
                                      std::make_shared<platform::calendar::MemoryEventStore>()});
        HardwareBatteryInfo info = testsupport::sampleBatteryFacts();
        info.voltageV = 12.6;
        pages = std::make_unique<InsightPages>(
            *model, *modelPreferences,
            InsightPages::Platform{[info] { return std::optional<HardwareBatteryInfo>(info); },
                                   [this](const QString&, const QString&) { return chosenPath; }, [] { return false; }},
            platform::Scheduler::shared());

        shown = std::make_unique<testsupport::DashboardWindow>(
            engine, dashboard, testsupport::DashboardPages{pageModels.byTag(), pages.get()});
        ASSERT_TRUE(shown->isReady()) << shown->errorString().toStdString();
        window = &shown->window();
        settle();
    }

    void setBattery(Battery battery) {
        BatteryLiveState& live = *model->live();
        model->service()->setHistory(recentHistory());
        switch (battery) {
        case Battery::mainsCharging:
            live.setPercentage(62);
            live.setChargingState(ChargingState::charging);
            live.setPowerSource(QStringLiteral("AC"));
            live.setAcWatts(60);
            live.setBatteryWatts(20);
            live.setTimeToFull(75);
            live.setTimeToLimit(40);
            live.setTimeToEmpty(-1);
            model->service()->setChargeOverrideReason({});
            break;
        case Battery::heldAtLimit:
            live.setPercentage(80);
            live.setChargingState(ChargingState::idle);
            live.setPowerSource(QStringLiteral("AC"));
            live.setAcWatts(14);
            live.setBatteryWatts(0);
            live.setTimeToFull(-1);
            live.setTimeToEmpty(-1);
            model->service()->setChargeOverrideReason(QStringLiteral("Held at your limit"));
            break;
        case Battery::onBattery:
            live.setPercentage(54);
            live.setChargingState(ChargingState::idle);
            live.setPowerSource(QStringLiteral("Battery"));
            live.setAcWatts(0);
            live.setBatteryWatts(8.5);
            live.setTimeToEmpty(192);
            model->service()->setChargeOverrideReason({});
            break;
        }
    }

    // Forty days of daily samples up to two days ago, then the last 20 hours hour by hour (one of
    // them hotter than the temperature chart's scale), so that every chart has something to draw.
    static std::vector<KXHistorySnapshot> recentHistory() {
        const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        std::vector<KXHistorySnapshot> history;
        for (int day = 41; day >= 2; --day)
            history.push_back(KXHistorySnapshot{now - std::chrono::hours(24 * day), 40.0 + day, 97 - 0.06 * (41 - day),
                                                QStringLiteral("Nominal"), day % 2 == 0, 29});
        for (int hour = 20; hour >= 1; --hour)
            history.push_back(KXHistorySnapshot{now - std::chrono::hours(hour), 60.0 + hour, 94.5,
                                                hour == 6       ? QStringLiteral("Serious")
                                                : hour % 5 == 0 ? QStringLiteral("Fair")
                                                                : QStringLiteral("Nominal"),
                                                hour > 10, hour == 4 ? 52.5 : 28 + hour * 0.6});
        return history;
    }

    QQuickItem* page() { return findItem(window->contentItem(), QStringLiteral("pageArea")); }

    void showPage(const QString& tag) {
        dashboard.select(QStringLiteral("Overview"));
        dashboard.select(tag);
        settle();
        // The overview's cards rise in one after another once the battery's facts have come.
        waitFor(*window, [&] {
            QList<QQuickItem*> cards;
            collectNamed(window->contentItem(), QStringLiteral("overviewCard"), cards);
            return tag != QLatin1String("Overview") ||
                   (cards.size() == 4 &&
                    std::all_of(cards.begin(), cards.end(), [](QQuickItem* card) { return card->opacity() >= 0.99; }));
        });
        waitFor(*window,
                [&] { return pages->overview()->cards().at(1).toMap().value("value") != QStringLiteral("—"); });
        settle();
    }

    void save(const QString& name) {
        const QImage image = window->grabWindow();
        ASSERT_FALSE(image.isNull());
        const QString theme = GetParam() == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
        EXPECT_TRUE(image.save(artifactsDir() + QStringLiteral("/insight-%1-%2.png").arg(name, theme)));
    }

    std::shared_ptr<platform::MemoryPreferences> modelPreferences = std::make_shared<platform::MemoryPreferences>();
    platform::MemoryPreferences dashboardPreferences;
    std::unique_ptr<BatteryModel> model;
    std::unique_ptr<InsightPages> pages;
    // The other pages' models, for the tests that show every page.
    testsupport::UnboundPageModels pageModels;
    std::optional<QString> chosenPath;
    DashboardModel dashboard{dashboardPreferences, {}};
    QQmlEngine engine;
    std::unique_ptr<testsupport::DashboardWindow> shown;
    QQuickWindow* window = nullptr;
};

// Every insight page, on mains charging, held at the limit and on battery, at the dashboard's
// smallest size and a large one: drawn to the test output with no text cut off or overlapping.
TEST_P(InsightRenderTest, EveryPageInEveryBatteryStateAndSize) {
    const struct {
        const char* tag;
        const char* view;
    } pageTags[] = {{"Overview", "overviewView"},
                    {"Health", "healthTrendsView"},
                    {"Thermal", "thermalHistoryView"},
                    {"PowerFlow", "powerFlowView"},
                    {"Notifications", "notificationsView"}};
    const struct {
        Battery battery;
        const char* name;
    } batteries[] = {
        {Battery::mainsCharging, "charging"}, {Battery::heldAtLimit, "held"}, {Battery::onBattery, "battery"}};
    const struct {
        QSize size;
        const char* name;
    } sizes[] = {{QSize(1000, 680), "small"}, {QSize(1600, 1000), "large"}};
    for (const auto& size : sizes) {
        window->resize(size.size);
        for (const auto& battery : batteries) {
            setBattery(battery.battery);
            for (const auto& tag : pageTags) {
                showPage(QString::fromLatin1(tag.tag));
                ASSERT_NE(findItem(window->contentItem(), QString::fromLatin1(tag.view)), nullptr) << tag.tag;
                // Judged once the page has settled: a page shown for the first time is laid out as the
                // window draws it, and again as its history arrives. A real overlap outlasts the wait.
                QStringList problems;
                waitFor(*window, [&] {
                    problems = textProblems(page());
                    return problems.isEmpty();
                });
                EXPECT_TRUE(problems.isEmpty()) << tag.tag << " " << battery.name << " " << size.name << ":\n"
                                                << problems.join('\n').toStdString();
                save(QStringLiteral("%1-%2-%3").arg(tag.tag, battery.name, size.name));
                if (QLatin1String(tag.tag) == QLatin1String("Thermal")) {
                    // The temperature chart: the reading above its scale sits on the top edge, marked.
                    pages->thermal()->showTemperature(true);
                    settle();
                    QList<QQuickItem*> marks;
                    collectNamed(window->contentItem(), QStringLiteral("clampedMark"), marks);
                    EXPECT_EQ(marks.size(), 1);
                    EXPECT_TRUE(textProblems(page()).isEmpty());
                    save(QStringLiteral("Thermal-temperature-%1-%2").arg(battery.name, size.name));
                }
            }
        }
    }
}

// Every word on a control of the insight pages, sampled as drawn: it reads at the AA level (4.5:1) at
// least on the face behind it, in light and dark ("Export CSV" was drawn white on white in dark).
// The battery's five hardware cells take equal shares of their card, end to end.
TEST_P(InsightRenderTest, ControlWordsReadAtAALevelAndTheHardwareCellsShareTheirCard) {
    setBattery(Battery::mainsCharging);
    window->resize(1600, 1000);
    int judged = 0;
    QStringList problems;
    for (const char* tag : {"Overview", "Health", "Thermal", "PowerFlow", "Notifications"}) {
        showPage(QString::fromLatin1(tag));
        const QImage image = window->grabWindow();
        for (const QString& problem : testsupport::lowContrastControlTexts(image, page(), sceneRect(page()), &judged))
            problems.append(QLatin1String(tag) + QStringLiteral(": ") + problem);
    }
    EXPECT_GT(judged, 3);
    EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();

    showPage(QStringLiteral("Health"));
    // The battery's facts are read off the main queue: on a loaded machine they come some frames later.
    QList<QQuickItem*> cells;
    waitFor(*window, [&] {
        cells.clear();
        collectNamed(window->contentItem(), QStringLiteral("hardwareCell"), cells);
        return cells.size() == 5;
    });
    ASSERT_EQ(cells.size(), 5);
    window->grabWindow();
    // The row of cells spans the card: none huddle at its left.
    QQuickItem* card = findItem(window->contentItem(), QStringLiteral("hardwareCard"));
    ASSERT_NE(card, nullptr);
    const QRectF inside = sceneRect(card->property("contentItem").value<QQuickItem*>());
    EXPECT_NEAR(sceneRect(cells.back()).right(), inside.right(), 2.0);
    for (QQuickItem* cell : cells)
        EXPECT_NEAR(cell->width(), cells.front()->width(), 2.0);
    save(QStringLiteral("Health-hardware"));
}

// The overview's four cards stand in rows of equal length at every size: four, two and two, or one
// by one; never three and one left alone.
TEST_P(InsightRenderTest, TheOverviewCardsLeaveNoCardAloneOnARow) {
    setBattery(Battery::heldAtLimit);
    for (const QSize size : {QSize(1000, 680), QSize(1100, 720), QSize(1600, 1000)}) {
        window->resize(size);
        showPage(QStringLiteral("Overview"));
        QList<QQuickItem*> cards;
        collectNamed(window->contentItem(), QStringLiteral("overviewCard"), cards);
        ASSERT_EQ(cards.size(), 4);
        std::map<int, int> perRow;
        for (QQuickItem* card : cards)
            ++perRow[qRound(sceneRect(card).top())];
        std::set<int> lengths;
        for (const auto& [top, count] : perRow)
            lengths.insert(count);
        EXPECT_EQ(lengths.size(), 1u) << size.width() << " × " << size.height() << ": rows of uneven length";
    }
}

// Under the overview's ring the power state reads as the panel's does: held at the limit on mains
// the Mac is on its adapter, not on its battery.
TEST_P(InsightRenderTest, TheOverviewSaysWhereThePowerComesFrom) {
    const struct {
        Battery battery;
        const char* shown;
    } cases[] = {{Battery::mainsCharging, "Charging"},
                 {Battery::heldAtLimit, "On Power Adapter"},
                 {Battery::onBattery, "On Battery"}};
    for (const auto& c : cases) {
        setBattery(c.battery);
        showPage(QStringLiteral("Overview"));
        QQuickItem* state = findItem(window->contentItem(), QStringLiteral("powerState"));
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->property("text").toString(), QString::fromLatin1(c.shown));
    }
}

// Charging on mains with the system's load measured, the diagram draws the System band with those
// watts and no longer says the load is not measured; without the figure it says so and draws none.
TEST_P(InsightRenderTest, PowerFlowDrawsTheMeasuredSystemLoad) {
    setBattery(Battery::mainsCharging);
    window->resize(1280, 800);
    for (const std::optional<double> measured : {std::optional<double>(14.2), std::optional<double>()}) {
        model->live()->setSystemWatts(measured);
        showPage(QStringLiteral("PowerFlow"));
        QQuickItem* notMeasured = findItem(window->contentItem(), QStringLiteral("systemNotMeasured"));
        ASSERT_NE(notMeasured, nullptr);
        EXPECT_EQ(notMeasured->isVisible(), !measured);
        QList<QQuickItem*> texts;
        testsupport::collectTexts(page(), texts);
        QStringList shown;
        for (QQuickItem* text : texts)
            if (text->isVisible())
                shown.append(text->property("text").toString());
        EXPECT_EQ(shown.contains(QStringLiteral("System")), measured.has_value()) << shown.join('|').toStdString();
        EXPECT_EQ(shown.count(QStringLiteral("14.2 W")), measured ? 2 : 0) << "the node and the load card";
        save(measured ? QStringLiteral("PowerFlow-measured") : QStringLiteral("PowerFlow-not-measured"));
    }
}

// The coach's offer of a night schedule: its "Set Up Manually →" link, clicked on the page, opens the
// schedule page.
TEST_P(InsightRenderTest, SetUpManuallyOnTheCoachOpensTheSchedule) {
    // Three weeks of charging to 95 % at two in the night: the coach offers the night schedule.
    std::vector<KXHistorySnapshot> history;
    const QDate today = QDate::currentDate();
    for (int day = 21; day >= 1; --day) {
        const QDateTime night(today.addDays(-day), QTime(2, 0));
        history.push_back(KXHistorySnapshot{contract::dates::Date(std::chrono::seconds(night.toSecsSinceEpoch())), 95,
                                            96, QStringLiteral("Nominal"), true, 30});
    }
    setBattery(Battery::mainsCharging);
    model->service()->setHistory(history);
    dashboard.appeared();
    showPage(QStringLiteral("Overview"));
    QQuickItem* link = nullptr;
    ASSERT_TRUE(waitFor(*window, [&] {
        link = findItem(window->contentItem(), QStringLiteral("setUpManually"));
        return link && link->isVisible() && link->width() > 0;
    })) << "the coach offers no night schedule";
    // The coach sits low on the page: scrolled into view as a user would.
    for (QQuickItem* up = link->parentItem(); up; up = up->parentItem()) {
        if (up->inherits("QQuickFlickable")) {
            auto* content = up->property("contentItem").value<QQuickItem*>();
            const double top = link->mapToItem(content, QPointF(0, 0)).y();
            up->setProperty("contentY", std::max(0.0, top - 100));
            break;
        }
    }
    settle();
    ASSERT_TRUE(QRectF(QPointF(0, 0), window->size()).contains(sceneRect(link))) << "the link is out of view";
    save(QStringLiteral("Overview-coach"));
    testsupport::click(*window, sceneRect(link).center());
    settle();
    EXPECT_EQ(dashboard.selectedTab(), QStringLiteral("Scheduler"));
}

// The notice switches show the model's settings by name: a click on a switch writes its setting, and
// a switch follows its setting when it changes elsewhere.
TEST_P(InsightRenderTest, ANoticeSwitchClickedWritesItsSettingAndFollowsIt) {
    setBattery(Battery::mainsCharging);
    window->resize(1600, 1000);
    showPage(QStringLiteral("Notifications"));
    const auto switchOf = [&](int row) {
        QQuickItem* toggle = findItem(window->contentItem(), QStringLiteral("noticeSwitch-%1").arg(row));
        return toggle ? findItem(toggle, QStringLiteral("toggleSwitch")) : nullptr;
    };
    QQuickItem* cycle = switchOf(2);
    ASSERT_NE(cycle, nullptr);
    EXPECT_FALSE(cycle->property("checked").toBool());
    window->grabWindow(); // lays the page out where the click finds the switch
    testsupport::click(*window, sceneRect(cycle).center());
    settle();
    EXPECT_TRUE(model->settings()->notifyOnCycle());
    EXPECT_TRUE(cycle->property("checked").toBool());

    QQuickItem* limit = switchOf(0);
    ASSERT_NE(limit, nullptr);
    EXPECT_TRUE(limit->property("checked").toBool());
    model->settings()->setNotifyOnLimit(false);
    settle();
    EXPECT_FALSE(limit->property("checked").toBool());
}

// A value coloured from a theme role takes the other theme's colour as soon as the theme switches:
// the temperature chart's mark for a reading above its scale is red, a red of each theme.
TEST_P(InsightRenderTest, RoleColouredValuesFollowAThemeSwitch) {
    setBattery(Battery::mainsCharging);
    showPage(QStringLiteral("Thermal"));
    pages->thermal()->showTemperature(true);
    settle();
    QList<QQuickItem*> marks;
    collectNamed(window->contentItem(), QStringLiteral("clampedMark"), marks);
    ASSERT_EQ(marks.size(), 1);
    KXTheme& theme = KXTheme::instance();
    const QColor before = theme.color(QStringLiteral("red"));
    theme.setThemeMode(GetParam() == ThemeMode::dark ? ThemeMode::light : ThemeMode::dark);
    settle();
    const QColor after = theme.color(QStringLiteral("red"));
    ASSERT_NE(before.rgba(), after.rgba());
    EXPECT_EQ(marks.front()->property("border").value<QObject*>()->property("color").value<QColor>().rgba(),
              after.rgba());
}

// The history with a hostile text field goes out through the page's button; a standard CSV reader
// finds six fields on every row, and the spreadsheet program finds no formula in any cell.
class InsightExportTest : public InsightRenderTest {};

TEST_P(InsightExportTest, TheExportedHistoryReadsBackSafely) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    chosenPath = dir.filePath(QStringLiteral("history.csv"));
    auto history = insighttest::dailyHistory(20);
    history[7].thermalState = QStringLiteral("=HYPERLINK(\"x\"),1, a \"quote\"\nand a break");
    history[8].thermalState = QStringLiteral("@SUM(1+1)");
    history[9].temperature = -4.5;
    model->service()->setHistory(history);
    dashboard.select(QStringLiteral("Health"));
    settle();
    QQuickItem* button = findItem(window->contentItem(), QStringLiteral("exportButton"));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled());
    testsupport::click(*window, sceneRect(button).center());
    settle(); // the save dialog comes on the main loop's next turn
    ASSERT_TRUE(QFile::exists(*chosenPath));

    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    ASSERT_FALSE(python.isEmpty());
    QProcess reader;
    reader.start(python, {QStringLiteral("-c"),
                          QStringLiteral("import csv,sys\n"
                                         "rows=list(csv.reader(open(sys.argv[1],newline='',encoding='utf-8')))\n"
                                         "print(len(rows), sorted(set(len(r) for r in rows)), rows[8][3])"),
                          *chosenPath});
    ASSERT_TRUE(reader.waitForFinished(60000));
    EXPECT_EQ(QString::fromUtf8(reader.readAllStandardOutput()).trimmed(),
              QStringLiteral("21 [6] '=HYPERLINK(\"x\"),1, a \"quote\"\nand a break"));

    const QString office = QStandardPaths::findExecutable(QStringLiteral("soffice"));
    if (office.isEmpty())
        GTEST_SKIP() << "LibreOffice (libreoffice-calc-nogui) is not installed";
    QProcess convert;
    convert.setWorkingDirectory(dir.path());
    convert.start(office, {QStringLiteral("-env:UserInstallation=file://") + dir.filePath(QStringLiteral("profile")),
                           QStringLiteral("--headless"), QStringLiteral("--norestore"),
                           QStringLiteral("--infilter=CSV:44,34,76,1"), QStringLiteral("--convert-to"),
                           QStringLiteral("fods"), QStringLiteral("--outdir"), dir.path(), *chosenPath});
    // A loaded machine can take minutes to start the spreadsheet program; the bound is generous.
    ASSERT_TRUE(convert.waitForFinished(420000)) << "LibreOffice did not finish";
    QFile sheet(dir.filePath(QStringLiteral("history.fods")));
    ASSERT_TRUE(sheet.open(QIODevice::ReadOnly)) << convert.readAllStandardError().toStdString();
    const QString content = QString::fromUtf8(sheet.readAll());
    EXPECT_FALSE(content.contains(QLatin1String("table:formula"))) << "a cell was read as a formula";
    EXPECT_TRUE(content.contains(QLatin1String("=HYPERLINK("))) << "the text is kept as text";
    EXPECT_TRUE(content.contains(QLatin1String("@SUM(1+1)")));
}

// Every page of the dashboard, in light and dark, at the window's smallest size and the size it opens
// at, drawn to the test output to be looked at: a calibration running, the keyboard on the schedule's
// rows and the new calendar trigger sheet among them. No text of a page is cut off or drawn over
// another.
class DashboardPagesRenderTest : public InsightRenderTest {
protected:
    // Every page with something on it: a battery held at its limit, rules and triggers, a second Mac,
    // a signed-in account.
    void feedEveryPage() {
        setBattery(Battery::heldAtLimit);
        AutomationInputs automation;
        automation.appleSilicon = true;
        automation.percentage = 80;
        pageModels.automation.setInputs(automation);
        pageModels.schedule.setInputs(testsupport::rulesAndTriggers());
        FleetGridInputs fleet;
        fleet.thisDeviceID = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000000");
        fleet.thisMacName = QStringLiteral("This Mac");
        fleet.percentage = 80;
        SharedBatteryState studio;
        studio.deviceID = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000001");
        studio.deviceName = QStringLiteral("Studio Mac");
        studio.percentage = 64;
        studio.powerSource = QStringLiteral("Battery");
        studio.appliedChargeLimit = 70;
        studio.platform = QStringLiteral("macOS");
        fleet.fleet = {studio};
        pageModels.grid.setInputs(fleet);
        EcosystemInputs signedIn;
        signedIn.isSignedIn = true;
        pageModels.ecosystem.setInputs(signedIn);
    }

    // A calibration half way down to its low point.
    static CalibrationInputs runningCalibration() {
        CalibrationInputs running;
        running.phase = CalibrationPhase::dischargingToLow;
        running.percentage = 45;
        running.startPercentage = 80;
        running.minutesRemaining = 95;
        return running;
    }
};

TEST_P(DashboardPagesRenderTest, EveryPageAtTheSmallestAndTheDefaultSize) {
    feedEveryPage();
    const CalibrationInputs running = runningCalibration();

    // Tab from where the focus is until it lands on the control named `name`, as a user reaches it.
    const auto tabTo = [this](const QString& name) {
        for (int step = 0; step < 200; ++step) {
            testsupport::pressTab(*window);
            QQuickItem* focused = window->activeFocusItem();
            QAccessibleInterface* accessible = focused ? QAccessible::queryAccessibleInterface(focused) : nullptr;
            if (accessible && accessible->text(QAccessible::Name) == name)
                return;
        }
        ADD_FAILURE() << "Tab never reached " << name.toStdString();
    };
    // The new calendar trigger sheet, opened as a user opens it from the keyboard: Tab to its button
    // (which brings it into view) and Space.
    const auto openNewTrigger = [&] {
        tabTo(QStringLiteral("Add Calendar Trigger"));
        testsupport::keyClick(*window, Qt::Key_Space);
        settle();
        EXPECT_TRUE(pageModels.schedule.triggerEditor()->isOpen());
    };
    const struct {
        const char* tag;
        const char* view;
        const char* state;
        // What the user does on the page before it is drawn.
        std::function<void()> then;
    } shots[] = {
        {"Overview", "overviewView", "", {}},
        {"Health", "healthTrendsView", "",
         [&] {
             // The battery's hardware readings come after the page: drawn once they are in.
             EXPECT_TRUE(waitFor(*window, [&] {
                 QQuickItem* card = findItem(window->contentItem(), QStringLiteral("hardwareCard"));
                 return card && card->isVisible();
             }));
         }},
        {"Thermal", "thermalHistoryView", "", {}},
        {"Ecosystem", "ecosystemView", "", {}},
        {"PowerFlow", "powerFlowView", "", {}},
        {"Calibration", "calibrationView", "", [&] { pageModels.calibration.setInputs({}); }},
        {"Calibration", "calibrationView", "running", [&] { pageModels.calibration.setInputs(running); }},
        {"Scheduler", "schedulerView", "", {}},
        {"Scheduler", "schedulerView", "rows-focused", [&] { tabTo(QStringLiteral("Edit rule: Work Hours")); }},
        {"Scheduler", "schedulerView", "new-trigger", openNewTrigger},
        {"Automation", "automationView", "", {}},
        {"Settings", "settingsView", "", {}},
        {"Notifications", "notificationsView", "", {}},
    };
    const struct {
        QSize size;
        const char* name;
    } sizes[] = {{QSize(1000, 680), "smallest"}, {QSize(1100, 720), "default"}};
    const QString theme = GetParam() == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
    QAccessible::setActive(true);
    for (const auto& size : sizes) {
        window->resize(size.size);
        for (const auto& shot : shots) {
            const QString name = QString::fromLatin1(shot.tag).toLower() +
                                 (*shot.state ? QLatin1Char('-') + QString::fromLatin1(shot.state) : QString());
            SCOPED_TRACE(name.toStdString() + " " + size.name);
            showPage(QString::fromLatin1(shot.tag));
            if (shot.then)
                shot.then();
            settle();
            ASSERT_NE(findItem(window->contentItem(), QString::fromLatin1(shot.view)), nullptr);
            QStringList problems;
            waitFor(*window, [&] {
                problems = textProblems(page());
                return problems.isEmpty();
            });
            EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
            const QImage image = window->grabWindow();
            ASSERT_FALSE(image.isNull());
            EXPECT_TRUE(image.save(artifactsDir() + QStringLiteral("/page-%1-%2-%3.png").arg(name, size.name, theme)));
            pageModels.schedule.triggerEditor()->cancel();
        }
    }
    EXPECT_FALSE(pageModels.schedule.triggerEditor()->isOpen());
}

// Every word on every page and on the sidebar beside it, and on the schedule's two editor sheets,
// sampled as drawn at the size the dashboard opens at, each page and sheet scrolled from top to
// bottom: it reads at the AA level (4.5:1) at least on the face behind it. The secondary grey on a
// light card, the accent's blue and the status colours as words read at 1.2:1 to 3.8:1.
TEST_P(DashboardPagesRenderTest, EveryWordOnEveryPageReadsAtAALevel) {
    feedEveryPage();
    window->resize(1100, 720);
    const ScheduleInputs schedule = testsupport::rulesAndTriggers();
    const struct {
        const char* tag;
        const char* judged; // the page's view, or a sheet over it
        std::function<void()> then;
    } pages[] = {
        {"Overview", "overviewView", {}},
        {"Health", "healthTrendsView",
         [&] {
             EXPECT_TRUE(waitFor(*window, [&] {
                 QQuickItem* card = findItem(window->contentItem(), QStringLiteral("hardwareCard"));
                 return card && card->isVisible();
             }));
         }},
        {"Thermal", "thermalHistoryView", {}},
        {"Ecosystem", "ecosystemView", {}},
        {"PowerFlow", "powerFlowView", {}},
        {"Calibration", "calibrationView", [&] { pageModels.calibration.setInputs({}); }},
        {"Calibration", "calibrationView", [&] { pageModels.calibration.setInputs(runningCalibration()); }},
        {"Scheduler", "schedulerView", {}},
        {"Scheduler", "ruleEditorSheet", [&] { pageModels.schedule.ruleEditor()->open(schedule.rules.front()); }},
        {"Scheduler", "triggerEditorSheet", [&] { pageModels.schedule.triggerEditor()->open(std::nullopt); }},
        {"Automation", "automationView", {}},
        {"Settings", "settingsView", {}},
        {"Notifications", "notificationsView", {}},
    };
    // The first scroll view at or within `item`.
    const std::function<QQuickItem*(QQuickItem*)> scrollViewIn = [&](QQuickItem* item) -> QQuickItem* {
        if (item->inherits("QQuickScrollView"))
            return item;
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* found = scrollViewIn(child))
                return found;
        return nullptr;
    };
    const QRectF inWindow(QPointF(0, 0), window->size());
    QStringList problems;
    const auto note = [&](const QString& where, const QStringList& found) {
        for (const QString& problem : found)
            if (!problems.contains(where + QStringLiteral(": ") + problem))
                problems.append(where + QStringLiteral(": ") + problem);
    };
    for (const auto& page : pages) {
        const QString where = QLatin1String(page.tag) + QLatin1Char(' ') + QLatin1String(page.judged);
        showPage(QString::fromLatin1(page.tag));
        if (page.then)
            page.then();
        settle();
        window->grabWindow(); // lays a sheet out
        QQuickItem* root = findItem(window->contentItem(), QString::fromLatin1(page.judged));
        ASSERT_NE(root, nullptr) << where.toStdString();
        // The thermal page does not scroll.
        QQuickItem* scrolled = scrollViewIn(root);
        auto* flickable = scrolled ? scrolled->property("contentItem").value<QQuickItem*>() : nullptr;
        const double room =
            flickable ? std::max(0.0, flickable->property("contentHeight").toDouble() - flickable->height()) : 0;
        const QRectF scrolledShown = scrolled ? sceneRect(scrolled).intersected(inWindow) : QRectF();
        // Read a screen at a time, each screen overlapping the last by more than any text's height, so
        // that every word is wholly in one of them; at the top the whole page or sheet is read, further
        // down what scrolls.
        int judged = 0;
        for (double at = 0;; at = std::min(room, at + scrolledShown.height() * 0.6)) {
            if (flickable)
                flickable->setProperty("contentY", at);
            settle();
            const QImage image = window->grabWindow();
            note(where, at == 0
                            ? testsupport::lowContrastTexts(image, root, sceneRect(root).intersected(inWindow), &judged)
                            : testsupport::lowContrastTexts(image, scrolled, scrolledShown, &judged));
            note(QStringLiteral("sidebar by ") + where,
                 testsupport::lowContrastTexts(
                     image, findItem(window->contentItem(), QStringLiteral("dashboardSidebar")), inWindow));
            if (at >= room)
                break;
        }
        EXPECT_GT(judged, 3) << where.toStdString();
        pageModels.schedule.ruleEditor()->cancel();
        pageModels.schedule.triggerEditor()->cancel();
    }
    EXPECT_TRUE(problems.isEmpty()) << problems.size() << " words below 4.5:1:\n" << problems.join('\n').toStdString();
}

// The export does not depend on the appearance.
INSTANTIATE_TEST_SUITE_P(Light, InsightExportTest, ::testing::Values(ThemeMode::light));
INSTANTIATE_TEST_SUITE_P(Themes, InsightRenderTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return info.param == ThemeMode::dark ? "Dark" : "Light"; });
INSTANTIATE_TEST_SUITE_P(Themes, DashboardPagesRenderTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return info.param == ThemeMode::dark ? "Dark" : "Light"; });

} // namespace
