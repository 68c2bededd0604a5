#include "Brenmoralix/frame/DashboardModel.h"
#include "Brenmoralix/frame/Theme.h"
#include "Brenmoralix/pages/control/AutomationPageModel.h"
#include "Brenmoralix/pages/control/CalibrationPageModel.h"
#include "Brenmoralix/pages/control/SchedulePageModel.h"
#include "tests/app/QuickViewSupport.h"
#include "tests/support/DashboardWindow.h"

#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QKeyEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSignalSpy>

#include <functional>
#include <memory>

// The charge-control pages drawn in the dashboard, in light and dark, at the window's smallest size
// and a large one: each page shows its parts, no text is cut off or drawn over another, and every
// control is named and reached by Tab.
namespace {

using testsupport::accessibilityProblems;
using testsupport::artifactsDir;
using testsupport::findItem;
using testsupport::sceneRect;
using testsupport::settle;
using testsupport::textProblems;

struct Size {
    const char* name;
    int width;
    int height;
};
const Size kSizes[] = {{"smallest", 1000, 680}, {"large", 1600, 1000}};

// Whether an item is drawn: it and every item above it visible, with some opacity.
bool isShown(const QQuickItem* item) {
    for (const QQuickItem* up = item; up; up = up->parentItem())
        if (!up->isVisible() || up->opacity() <= 0)
            return false;
    return true;
}

class ControlPagesRenderTest : public ::testing::TestWithParam<ThemeMode> {
protected:
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void SetUp() override {
        shown = std::make_unique<testsupport::DashboardWindow>(
            engine, dashboard,
            testsupport::DashboardPages{{{QStringLiteral("Automation"), QVariant::fromValue(&automation)},
                                         {QStringLiteral("Calibration"), QVariant::fromValue(&calibration)},
                                         {QStringLiteral("Scheduler"), QVariant::fromValue(&schedule)}}},
            QSize(1000, 680), GetParam());
        ASSERT_TRUE(shown->isReady()) << shown->errorString().toStdString();
        window = &shown->window();
        settle();
    }

    QQuickItem* find(const QString& name) {
        QQuickItem* item = findItem(window->contentItem(), name);
        EXPECT_NE(item, nullptr) << name.toStdString();
        return item;
    }

    // Shows the page at each size, saves its image and checks its texts.
    void drawAtEachSize(const QString& tag, const QString& view) {
        dashboard.select(tag);
        settle();
        for (const Size& size : kSizes) {
            window->resize(size.width, size.height);
            settle();
            QQuickItem* page = find(view);
            ASSERT_NE(page, nullptr);
            // Drawing the window lays out what changed since the last frame: the texts are checked
            // where they are drawn.
            const QImage image = window->grabWindow();
            ASSERT_FALSE(image.isNull());
            const QStringList problems = textProblems(page);
            EXPECT_TRUE(problems.isEmpty()) << tag.toStdString() << " " << size.name << ":\n"
                                            << problems.join('\n').toStdString();
            const QString theme = GetParam() == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
            EXPECT_TRUE(image.save(
                artifactsDir() +
                QStringLiteral("/control-%1-%2-%3.png").arg(tag.toLower(), QString::fromLatin1(size.name), theme)));
        }
    }

    // The buttons the focus chain holds that a user can work now, in the order Tab reaches them: each
    // with its accessible name, which tells it apart from the others.
    QList<std::pair<QQuickItem*, QString>> workableButtons() {
        QList<std::pair<QQuickItem*, QString>> buttons;
        QSet<QQuickItem*> seen;
        for (QQuickItem* item = window->contentItem()->nextItemInFocusChain(true); item && !seen.contains(item);
             item = item->nextItemInFocusChain(true)) {
            seen.insert(item);
            if (!item->inherits("QQuickAbstractButton") || !isShown(item) || !item->isEnabled() ||
                item->objectName().startsWith(QLatin1String("sidebar")) || item->objectName().startsWith("appearance"))
                continue;
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(item);
            buttons.append({item, accessible ? accessible->text(QAccessible::Name) : QString()});
        }
        return buttons;
    }

    // Tab from the window reaches every control, and Space works the ones that are buttons. A press
    // may change the page (a routine tapped rebuilds its grid, Edit opens the editor):
    // `afterEachPress` puts it back, and each button is found again by its name before it is pressed.
    void walkWithTheKeyboard(bool pressSpace, const std::function<void()>& afterEachPress = {}) {
        QStringList problems = accessibilityProblems(*window);
        EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
        if (!pressSpace)
            return;
        QStringList names;
        for (const auto& [item, name] : workableButtons())
            names.append(name);
        EXPECT_FALSE(names.isEmpty());
        for (const QString& name : names) {
            QQuickItem* item = nullptr;
            for (const auto& [button, buttonName] : workableButtons())
                if (buttonName == name)
                    item = button;
            if (!item) {
                ADD_FAILURE() << "the button " << name.toStdString() << " went after the ones before it were pressed";
                continue;
            }
            item->forceActiveFocus(Qt::TabFocusReason);
            QSignalSpy clicked(item, SIGNAL(clicked()));
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
            QCoreApplication::sendEvent(window, &press);
            QCoreApplication::sendEvent(window, &release);
            EXPECT_EQ(clicked.count(), 1) << testsupport::describe(item).toStdString() << " " << name.toStdString();
            if (afterEachPress)
                afterEachPress();
            settle();
        }
    }

    platform::MemoryPreferences preferences;
    DashboardModel dashboard{preferences, {}};
    AutomationPageModel automation;
    CalibrationPageModel calibration;
    SchedulePageModel schedule;
    QQmlEngine engine;
    std::unique_ptr<testsupport::DashboardWindow> shown;
    QQuickWindow* window = nullptr;
};

TEST_P(ControlPagesRenderTest, TheAutomationPageWithItsDischargeCard) {
    AutomationInputs in;
    in.appleSilicon = true;
    in.adaptiveMode = true;
    in.smartContext = true;
    in.percentage = 80.6;
    automation.setInputs(in);
    drawAtEachSize(QStringLiteral("Automation"), QStringLiteral("automationView"));
    EXPECT_TRUE(find(QStringLiteral("dischargeCard"))->isVisible());
    EXPECT_EQ(find(QStringLiteral("dischargeTargetLabel"))->property("text").toString(), "75%");
    EXPECT_EQ(find(QStringLiteral("calendarStatusText"))->property("text").toString(),
              "Calendar access required. Toggle on to grant access.");
    walkWithTheKeyboard(true);

    in.percentage = 20;
    automation.setInputs(in);
    automation.appeared();
    settle();
    EXPECT_FALSE(find(QStringLiteral("dischargeSlider"))->isVisible());
    EXPECT_FALSE(find(QStringLiteral("startDischarge"))->isEnabled());
    EXPECT_EQ(find(QStringLiteral("dischargeBlockedReason"))->property("text").toString(),
              "The battery is at 20%. Discharging needs a charge above 20%.");

    in.dischargeActive = true;
    in.dischargeTarget = 60;
    in.percentage = 70;
    automation.setInputs(in);
    drawAtEachSize(QStringLiteral("Automation"), QStringLiteral("automationView"));
    EXPECT_TRUE(find(QStringLiteral("cancelDischarge"))->isVisible());
    EXPECT_EQ(find(QStringLiteral("dischargeRunningTarget"))->property("text").toString(), "Target: 60%");
}

TEST_P(ControlPagesRenderTest, TheCalibrationPageIdleAndRunning) {
    CalibrationInputs in;
    in.recommended = true;
    in.urgent = true;
    in.reasons = {QStringLiteral("Health readings drifted by 4% since the last cycle")};
    in.autoTrigger = true;
    in.windowMode = QStringLiteral("custom");
    in.powerSource = QStringLiteral("Battery");
    calibration.setInputs(in);
    drawAtEachSize(QStringLiteral("Calibration"), QStringLiteral("calibrationView"));
    EXPECT_TRUE(find(QStringLiteral("recommendationBanner"))->isVisible());
    EXPECT_EQ(find(QStringLiteral("lastCalibrated"))->property("text").toString(), "Never recorded");
    walkWithTheKeyboard(true);

    in.phase = CalibrationPhase::dischargingToLow;
    in.percentage = 45;
    in.startPercentage = 80;
    in.minutesRemaining = 95;
    in.cancelError = QStringLiteral("The service did not answer.");
    calibration.setInputs(in);
    drawAtEachSize(QStringLiteral("Calibration"), QStringLiteral("calibrationView"));
    EXPECT_TRUE(find(QStringLiteral("calibrationActive"))->isVisible());
    EXPECT_EQ(find(QStringLiteral("cancelError"))->property("text").toString(), "The service did not answer.");
    walkWithTheKeyboard(false);
}

// The page's two alerts: an error raised while the page was hidden shows when it opens, closing an
// alert acknowledges it, and a later one shows again.
TEST_P(ControlPagesRenderTest, TheCalibrationAlertsShowWhenDueAndAcknowledgeOnClose) {
    const auto alert = [this](const char* name) -> QObject* {
        // A closed alert may wait for its deferred deletion, which needs a running event loop.
        for (QObject* dialog : window->findChildren<QObject*>(QString::fromLatin1(name))) {
            if (dialog->property("opened").toBool())
                return dialog;
        }
        return nullptr;
    };
    const auto closeWithOk = [](QObject* dialog) {
        ASSERT_NE(dialog, nullptr);
        QMetaObject::invokeMethod(dialog, "accept");
        settle();
    };
    QSignalSpy acknowledged(&calibration, &CalibrationPageModel::errorAcknowledged);
    CalibrationInputs in;
    in.calibrationError = QStringLiteral("The service refused the write.");
    calibration.setInputs(in);
    dashboard.select(QStringLiteral("Calibration"));
    settle();
    ASSERT_NE(alert("calibrationErrorAlert"), nullptr);
    closeWithOk(alert("calibrationErrorAlert"));
    EXPECT_EQ(alert("calibrationErrorAlert"), nullptr);
    EXPECT_EQ(acknowledged.count(), 1);
    in.calibrationError.reset();
    calibration.setInputs(in);
    settle();
    in.calibrationError = QStringLiteral("The service did not answer.");
    calibration.setInputs(in);
    settle();
    EXPECT_NE(alert("calibrationErrorAlert"), nullptr);

    in.calibrationError.reset();
    in.phase = CalibrationPhase::dischargingToLow;
    in.percentage = 11;
    calibration.setInputs(in);
    settle();
    EXPECT_EQ(alert("calibrationErrorAlert"), nullptr);
    EXPECT_EQ(alert("drainAlert"), nullptr);
    in.percentage = 10;
    calibration.setInputs(in);
    settle();
    closeWithOk(alert("drainAlert"));
    EXPECT_FALSE(calibration.drainAlert());
    EXPECT_EQ(alert("drainAlert"), nullptr);
}

TEST_P(ControlPagesRenderTest, TheSchedulePageWithRulesTriggersAndItsEditors) {
    ScheduleInputs in;
    in.rules = {
        {QUuid::createUuid(), QStringLiteral("Work Hours"), {2, 3, 4, 5, 6}, 9, 17, 70, std::nullopt, true},
        {QUuid::createUuid(), QStringLiteral("Late Meetings"), {2, 3, 4, 5, 6}, 16, 18, 80, std::nullopt, true},
        {QUuid::createUuid(), QStringLiteral("Night Mode"), {1, 2, 3, 4, 5, 6, 7}, 23, 7, 50, std::nullopt, false},
    };
    in.activeRule = in.rules.front();
    in.calendarAccessGranted = true;
    in.builtInTriggers = {CalendarTriggerRule::travel()};
    CalendarTriggerRule conference;
    conference.id = QUuid::createUuid();
    conference.name = QStringLiteral("Conferences");
    conference.keywords = {QStringLiteral("conference"), QStringLiteral("summit"), QStringLiteral("expo"),
                           QStringLiteral("keynote")};
    conference.chargeLimit = 95;
    in.triggers = {conference};
    in.activeTrigger = conference;
    schedule.setInputs(in);
    drawAtEachSize(QStringLiteral("Scheduler"), QStringLiteral("schedulerView"));
    EXPECT_TRUE(find(QStringLiteral("conflictBanner"))->isVisible());
    EXPECT_TRUE(find(QStringLiteral("triggerActive"))->isVisible());
    // Unbound, the page's buttons change no rule: the ones that open an editor leave it open.
    walkWithTheKeyboard(true, [&] {
        schedule.ruleEditor()->cancel();
        schedule.triggerEditor()->cancel();
    });

    schedule.ruleEditor()->open(in.rules.front());
    settle();
    EXPECT_TRUE(find(QStringLiteral("ruleEditorSheet"))->isVisible());
    const QImage rule = window->grabWindow();
    const QString theme = GetParam() == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
    EXPECT_TRUE(rule.save(artifactsDir() + QStringLiteral("/control-rule-editor-%1.png").arg(theme)));
    schedule.ruleEditor()->cancel();
    schedule.triggerEditor()->open(conference);
    settle();
    EXPECT_TRUE(find(QStringLiteral("triggerEditorSheet"))->isVisible());
    EXPECT_TRUE(
        window->grabWindow().save(artifactsDir() + QStringLiteral("/control-trigger-editor-%1.png").arg(theme)));
    schedule.triggerEditor()->cancel();

    schedule.setInputs({});
    settle();
    EXPECT_TRUE(find(QStringLiteral("emptyState"))->isVisible());
    EXPECT_TRUE(find(QStringLiteral("accessPrompt"))->isVisible());
    drawAtEachSize(QStringLiteral("Scheduler"), QStringLiteral("schedulerView"));
}

INSTANTIATE_TEST_SUITE_P(Themes, ControlPagesRenderTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return info.param == ThemeMode::dark ? "Dark" : "Light"; });

} // namespace
