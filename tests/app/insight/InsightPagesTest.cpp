/*
 * Exercises the insight pages' models without a window: each test changes the battery model
 * beneath them or calls a page as the view would, then reads back the texts, flags and lists the
 * page offers. The fixture's fields stand in for the desktop, so what the hardware read, the save
 * dialog and the settings opener answer can change in the middle of a test. Work put on the manual
 * clock waits for runUntilIdle, so a test can look at a page before and after an answer comes. The
 * export instead waits for Qt's event loop and needs processEvents.
 */
#include "Brenmoralix/pages/insight/InsightPages.h"

#include "tests/app/insight/InsightTestHistory.h"
#include "tests/core/model/ModelFakes.h"

#include "platform/calendar/MemoryEventStore.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace {

using namespace modeltest;

// The insight pages over a model with a recorded service client, on a manual clock.
class InsightPagesTest : public ::testing::Test {
protected:
    // The model comes first because the pages are built on references to it, to the preferences
    // and to the clock. Preferences and clock are the same objects the model gets, so both sides
    // see one store and one time.
    void SetUp() override {
        auto ownedClient = std::make_unique<FakeDaemonClient>();
        // Taken before the move empties ownedClient. The model owns the client from then on, so
        // this pointer is good for as long as the model lives.
        client = ownedClient.get();
        model = std::make_unique<BatteryModel>(
            std::move(ownedClient), std::make_unique<FakeBatteryReader>(),
            BatteryModelCollaborators{&clock, preferences, std::make_shared<RecordingReminders>(),
                                      std::make_shared<RecordingNotices>(), std::make_shared<RecordingFleet>(),
                                      std::make_shared<platform::calendar::MemoryEventStore>()});
        clock.advance(platform::seconds(5));
        // The callbacks capture the fixture and read its fields when called, not here; a test may
        // therefore set hardware, chosenPath or settingsOpen after SetUp and still be heard.
        pages = std::make_unique<InsightPages>(*model, *preferences,
                                               InsightPages::Platform{[this] {
                                                                          ++hardwareReads;
                                                                          return hardware;
                                                                      },
                                                                      [this](const QString&, const QString& name) {
                                                                          // Recorded before the answer is given, so a
                                                                          // cancelled dialog leaves a name too, and an empty
                                                                          // proposedName means the dialog was never asked.
                                                                          proposedName = name;
                                                                          return chosenPath;
                                                                      },
                                                                      [this] { return settingsOpen; }},
                                               clock);
    }

    // Members are destroyed in reverse order: the pages go before the model they refer to, and
    // both before this clock. Moving the clock or the model below the pages would break that.
    platform::ManualScheduler clock;
    std::shared_ptr<platform::MemoryPreferences> preferences = std::make_shared<platform::MemoryPreferences>();
    FakeDaemonClient* client = nullptr;
    std::unique_ptr<BatteryModel> model;
    std::unique_ptr<InsightPages> pages;
    std::optional<HardwareBatteryInfo> hardware;
    int hardwareReads = 0;
    // Empty stands for a dialog the user cancelled.
    std::optional<QString> chosenPath;
    QString proposedName;
    bool settingsOpen = false;
};

TEST_F(InsightPagesTest, TheCoachAddsTheOvernightRuleOnceThroughTheSchedule) {
    OverviewPageModel& overview = *pages->overview();
    // Counted first, so the test holds whatever number of rules a new model starts with.
    const auto before = model->schedule()->rules().size();
    overview.createNightModeRule();
    clock.runUntilIdle();
    ASSERT_EQ(model->schedule()->rules().size(), before + 1);
    const ChargeScheduleRule& added = model->schedule()->rules().back();
    EXPECT_EQ(added.name, "Night Mode (AI)");
    EXPECT_EQ(added.chargeLimit, 50);
    EXPECT_TRUE(overview.suggestionCreated());

    // The page built again, the offer pressed again: the schedule already holds the rule.
    overview.appeared();
    // Checked before the clock runs again: the answer must come from the rules already held, not
    // from work still waiting.
    EXPECT_TRUE(overview.suggestionCreated()) << "the schedule's rule shows the offer as done";
    overview.createNightModeRule();
    clock.runUntilIdle();
    // Still one more than at the start, not two: the second press added nothing.
    EXPECT_EQ(model->schedule()->rules().size(), before + 1);
}

TEST_F(InsightPagesTest, TheBatteryFactsArriveFromTheRegistryReadOnTheMainQueue) {
    HardwareBatteryInfo info;
    info.cycleCount = 360;
    info.designCapacity = 5000;
    info.maxCapacity = 4600;
    // Agrees with the capacities above: 4600 of 5000 is 92%.
    info.healthPercent = 92;
    hardware = info;
    OverviewPageModel& overview = *pages->overview();
    overview.appeared();
    // The read is still waiting on the clock here, although hardware already holds the facts; an
    // answer at this point would mean the page read them within appeared().
    EXPECT_EQ(overview.cards().at(1).toMap().value("value").toString(), "—") << "placeholders until the read answers";
    clock.runUntilIdle();
    EXPECT_EQ(hardwareReads, 1);
    EXPECT_EQ(overview.cards().at(1).toMap().value("value").toString(), "360");
    EXPECT_EQ(overview.cards().at(3).toMap().value("value").toString(), "92%");
    // Shown again: the facts are read again, and meanwhile the cards keep what was read, with no
    // placeholders and no change announced for them.
    QSignalSpy changed(&overview, &PageViewModel::changed);
    overview.appeared();
    EXPECT_EQ(overview.cards().at(1).toMap().value("value").toString(), "360");
    clock.runUntilIdle();
    EXPECT_EQ(hardwareReads, 2);
    EXPECT_EQ(changed.count(), 0) << "the same facts read again";

    HealthPageModel& health = *pages->health();
    // A difference is compared, since the model may have asked for the history before this page
    // did.
    const auto fetchesBefore = client->calls<daemon_method::getAnalyticsHistory>().size();
    health.appeared();
    clock.runUntilIdle();
    EXPECT_EQ(client->calls<daemon_method::getAnalyticsHistory>().size(), fetchesBefore + 1)
        << "the page asks for the history";
    EXPECT_TRUE(health.hasHardware());
    // The same 92 as on the overview's card, but this page gives it one decimal.
    EXPECT_EQ(health.hardwareCells().at(4).toMap().value("value").toString(), "92.0%");
}

TEST_F(InsightPagesTest, ExportWritesTheHistoryWhereChosenAndSaysWhenItFails) {
    HealthPageModel& health = *pages->health();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("out.csv"));
    // The button's click; the dialog comes on the main loop's next turn.
    const auto exportNow = [&health] {
        health.exportCSV();
        QCoreApplication::processEvents();
    };

    // No history: nothing to export; the dialog is not even asked.
    chosenPath = path;
    // A path is ready by now, so a dialog opened by mistake would get a usable answer; the empty
    // name below shows it was not opened.
    EXPECT_FALSE(health.canExport());
    exportNow();
    EXPECT_TRUE(proposedName.isEmpty());

    model->service()->setHistory(insighttest::dailyHistory(3));
    ASSERT_TRUE(health.canExport());
    // Cancelled: nothing written, nothing said.
    chosenPath.reset();
    exportNow();
    // The name proves the dialog was asked this time, so the missing file below comes from the
    // cancel and not from an export that never began.
    EXPECT_EQ(proposedName, "Brenmoralix_Battery_History.csv");
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(health.exportError().isEmpty());

    chosenPath = path;
    exportNow();
    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // Three samples make four lines with the header, and the last has no line feed: three in all.
    EXPECT_EQ(written.readAll().count('\n'), 3);
    EXPECT_TRUE(health.exportError().isEmpty());

    // The folder "missing" is never made, so the file cannot be created there.
    chosenPath = dir.filePath(QStringLiteral("missing/out.csv"));
    exportNow();
    // Just the opening sentence is compared, as a reason that follows it may differ between
    // systems.
    EXPECT_TRUE(health.exportError().startsWith(QLatin1String("The history could not be exported.")))
        << health.exportError().toStdString();
    health.dismissExportError();
    EXPECT_TRUE(health.exportError().isEmpty());
}

TEST_F(InsightPagesTest, NoticeSwitchesWriteTheModelAndTheTipStaysDismissed) {
    NotificationsPageModel& notifications = *pages->notifications();
    // The row's setting name is looked up in the page's own list, so the rows checked below also
    // pin which switch stands where.
    const auto settingOf = [&](int row) {
        return notifications.switches().at(row).toMap().value("setting").toString();
    };
    const auto on = [&](int row) { return notifications.settings()->value(settingOf(row)).toBool(); };
    // As the view writes a switch's setting.
    const auto setNotice = [&](int row, bool value) {
        // setProperty wants a plain char pointer; the temporary byte array behind it lives until
        // the call has returned.
        notifications.settings()->setProperty(settingOf(row).toLatin1().constData(), value);
    };
    // The values before anyone has touched a switch: the third row alone starts off.
    EXPECT_TRUE(on(0));
    EXPECT_TRUE(on(1));
    EXPECT_FALSE(on(2));
    EXPECT_TRUE(on(3));
    setNotice(2, true);
    // Read from the model rather than the page, to show that the write went through and did not
    // stop at the page's copy.
    EXPECT_TRUE(model->settings()->notifyOnCycle());
    EXPECT_TRUE(on(2));
    setNotice(0, false);
    EXPECT_FALSE(model->settings()->notifyOnLimit());

    EXPECT_TRUE(notifications.showsStyleTip());
    notifications.dismissStyleTip();
    EXPECT_FALSE(notifications.showsStyleTip());
    // The dismissal is in the preferences and not just in this page object, so it can outlast the
    // page.
    EXPECT_EQ(preferences->boolValue(QString(kNotificationStyleTipSeenKey)), true);

    notifications.openNotificationSettings();
    // settingsOpen is still false, so the opener reports failure; the later success must also
    // clear this message.
    EXPECT_FALSE(notifications.settingsUnavailable().isEmpty()) << "a desktop without the settings says so";
    settingsOpen = true;
    notifications.openNotificationSettings();
    EXPECT_TRUE(notifications.settingsUnavailable().isEmpty());
}

// The forecast card's line says what its figure is: months measured from the history are not
// captioned "Need more history".
TEST_F(InsightPagesTest, TheForecastCardsLineMatchesItsFigure) {
    clock.setWallNow(insighttest::kStart + std::chrono::hours(24 * 21));
    model->service()->setHistory(insighttest::dailyHistory(20, 96, 0.05));
    HealthPageModel& health = *pages->health();
    const QVariantMap forecast = health.cards().at(2).toMap();
    // Stops the test here if no months are shown: the check of the caption would then prove
    // nothing.
    ASSERT_TRUE(forecast.value("value").toString().endsWith(QLatin1String(" mo")))
        << forecast.value("value").toString().toStdString();
    EXPECT_NE(forecast.value("detail").toString(), "Need more history");
}

// The System band is drawn from a measured load only: the machine's own figure wherever it gives one,
// the battery's discharge on battery power, and on mains without a figure nothing at all.
TEST_F(InsightPagesTest, PowerFlowDrawsTheSystemFromAMeasuredLoadOnly) {
    // The adapter's 96 W must never turn into a load. Charging at 20 W without a measured figure,
    // neither 96 nor the remainder 96 - 20 = 76 may appear, just the dash. On battery the measured
    // 9.5 W wins over the battery's 8 W, which serves when there is no measurement.
    const struct {
        const char* name;
        const char* source;
        bool charging;
        double ac, battery;
        std::optional<double> measured;
        const char* load; // the System node's and the load card's watts; "—" for no node
    } cases[] = {
        {"on battery, measured", "Battery", false, 0, 8, 9.5, "9.5 W"},
        {"on battery, not measured", "Battery", false, 0, 8, std::nullopt, "8.0 W"},
        {"mains charging, measured", "AC", true, 96, 20, 14.2, "14.2 W"},
        {"mains charging, not measured", "AC", true, 96, 20, std::nullopt, "—"},
        {"mains full, measured", "AC", false, 96, 0, 6.3, "6.3 W"},
        {"mains full, not measured", "AC", false, 96, 0, std::nullopt, "—"},
    };
    PowerFlowPageModel& power = *pages->powerFlow();
    for (const auto& c : cases) {
        // One live state serves all the cases, so each sets every input again; passing an empty
        // measurement is what clears the figure left by the case before.
        BatteryLiveState& live = *model->live();
        live.setPowerSource(QString::fromLatin1(c.source));
        live.setChargingState(c.charging ? ChargingState::charging : ChargingState::idle);
        live.setAcWatts(c.ac);
        live.setBatteryWatts(c.battery);
        live.setSystemWatts(c.measured);
        QString systemNode = QStringLiteral("—");
        for (const QVariant& node : power.diagram().value("destinations").toList())
            if (node.toMap().value("name") == QLatin1String("System"))
                systemNode = node.toMap().value("watts").toString();
        EXPECT_EQ(systemNode, c.load) << c.name;
        EXPECT_EQ(power.systemLoad(), c.load) << c.name;
        // The dash takes three bytes in UTF-8. Read as Latin-1 it would become three characters,
        // never equal the dash, and the rows without a load would fail.
        EXPECT_EQ(power.systemMeasured(), QString::fromUtf8(c.load) != QStringLiteral("—")) << c.name;
    }
}

TEST_F(InsightPagesTest, PowerFlowAndThermalFollowTheModel) {
    model->live()->setAcWatts(30);
    model->live()->setBatteryWatts(10);
    model->live()->setChargingState(ChargingState::charging);
    model->live()->setPowerSource(QStringLiteral("AC"));
    PowerFlowPageModel& power = *pages->powerFlow();
    EXPECT_TRUE(power.diagram().value("split").toBool());
    // Charging on mains: the battery's band alone, the system's load being measured nowhere.
    ASSERT_EQ(power.diagram().value("destinations").toList().size(), 1);
    EXPECT_EQ(power.diagram().value("destinations").toList().at(0).toMap().value("name"), "Charging");
    EXPECT_EQ(power.sourceCards().at(0).toMap().value("state").toString(), "Rating");

    // An idle Mac held at its limit on a 96 W adapter: the rating is no load, and no level is made
    // up from it; on battery the battery's watts are the load.
    model->live()->setAcWatts(96);
    model->live()->setBatteryWatts(0);
    model->live()->setChargingState(ChargingState::idle);
    // The diagram's system node says the same (it once showed the rating as the system's watts).
    const auto systemNode = [&power] {
        // Asks for the diagram anew at each call, so the same lambda serves before and after the
        // switch to battery.
        for (const QVariant& node : power.diagram().value("destinations").toList())
            if (node.toMap().value("name") == QLatin1String("System"))
                return node.toMap().value("watts").toString();
        // A text of its own, so that a missing node is not mistaken for a node whose watts read
        // "—".
        return QStringLiteral("(no system node)");
    };
    EXPECT_EQ(power.systemLoad(), "—");
    EXPECT_FALSE(power.systemMeasured());
    EXPECT_EQ(systemNode(), "(no system node)") << "no band sized by the rating";
    EXPECT_TRUE(power.diagram().value("bands").toList().isEmpty());
    EXPECT_EQ(power.loadLevel(), "Not reported on mains");
    EXPECT_EQ(power.loadColor(), "secondary");
    model->live()->setAcWatts(0);
    model->live()->setBatteryWatts(8);
    model->live()->setPowerSource(QStringLiteral("Battery"));
    // No measured system figure is set in this test, so the 8 W comes from the battery's
    // discharge.
    EXPECT_EQ(power.systemLoad(), "8.0 W");
    EXPECT_TRUE(power.systemMeasured());
    EXPECT_EQ(systemNode(), "8.0 W");
    EXPECT_EQ(power.loadLevel(), "Light");

    // Samples stand two hours apart from hour 0 to hour 48, which is now. The last 24 hours hold
    // hours 24, 26 and so on to 48, both ends counted: 13 samples. The one "Critical" sample is at
    // hour 0, outside that span, so the peak can find it only by looking past what the chart
    // shows.
    clock.setWallNow(insighttest::kStart + std::chrono::hours(48));
    std::vector<KXHistorySnapshot> history;
    for (int i = 0; i < 25; ++i)
        history.push_back(KXHistorySnapshot{insighttest::kStart + std::chrono::hours(2 * i), 50, 90,
                                            i == 0 ? "Critical" : "Nominal", false, 30});
    model->service()->setHistory(history);
    ThermalPageModel& thermal = *pages->thermal();
    EXPECT_EQ(thermal.line().size(), 13) << "the samples of the last 24 hours";
    EXPECT_EQ(thermal.peak(), "Critical") << "the peak covers the whole history";
    thermal.showTemperature(true);
    EXPECT_EQ(thermal.chartTitle(), "Battery Temperature (Last 24h)");
}

} // namespace
