#include "Brenmoralix/frame/DashboardModel.h"
#include "Brenmoralix/frame/Theme.h"
#include "Brenmoralix/pages/control/AutomationPageModel.h"
#include "Brenmoralix/pages/control/CalibrationPageModel.h"
#include "Brenmoralix/pages/control/SchedulePageModel.h"
#include "tests/app/QuickViewSupport.h"
#include "tests/app/control/ScheduleSample.h"
#include "tests/core/model/ModelFakes.h"
#include "tests/support/DashboardWindow.h"

#include "core/model/ModelSettings.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QKeyEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <ostream>

// Failures show the texts and values compared.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QVariant& value, std::ostream* out) {
    *out << value.toStringList().join(QLatin1Char(',')).toStdString() << value.toString().toStdString();
}

// The charge-control pages drawn in the dashboard, in light and dark, at the window's smallest size
// and a large one: each page shows its parts, no text is cut off or drawn over another, and every
// control is named and reached by Tab.
namespace {

using testsupport::accessibilityProblems;
using testsupport::artifactsDir;
using testsupport::findItem;
using testsupport::isAncestor;
using testsupport::rulesAndTriggers;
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

QString accessibleName(QQuickItem* item) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(item);
    return accessible ? accessible->text(QAccessible::Name) : QString();
}

// A popup's face and words as drawn: the face dark in dark mode and light in light mode, every word
// on it at 4.5:1 at least. `what` names the popup in the failures.
void expectThemedPopup(const QImage& image, QObject* popup, const QString& what, bool dark) {
    ASSERT_NE(popup, nullptr) << what.toStdString();
    auto* face = popup->property("background").value<QQuickItem*>();
    ASSERT_NE(face, nullptr) << what.toStdString();
    QQuickItem* drawn = face->parentItem();
    const QColor faceColour = testsupport::commonestColour(image, sceneRect(face));
    EXPECT_EQ(faceColour.lightness() < 128, dark) << what.toStdString() << ": " << faceColour.name().toStdString();
    int judged = 0;
    const QRectF shown = sceneRect(drawn).intersected(QRectF(QPointF(0, 0), image.deviceIndependentSize()));
    const QStringList problems = testsupport::lowContrastTexts(image, drawn, shown, &judged);
    EXPECT_TRUE(problems.isEmpty()) << what.toStdString() << ":\n" << problems.join('\n').toStdString();
    EXPECT_GE(judged, 2) << what.toStdString();
}

// A control of an editor sheet in the order Tab reaches it: the keys a user presses on it, and what
// the editor holds afterwards.
struct SheetStep {
    QString control;
    std::vector<Qt::Key> keys;
    std::function<QVariant()> read;
    QVariant after;
};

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
        // The keys go to the active window, as a user's do; the controls are named as assistive
        // technology reads them.
        window->requestActivate();
        QAccessible::setActive(true);
        settle();
    }

    QQuickItem* find(const QString& name) {
        QQuickItem* item = findItem(window->contentItem(), name);
        EXPECT_NE(item, nullptr) << name.toStdString();
        return item;
    }

    // Shows the page at each size, saves its image (named by the page and `state`, so that a page's
    // states do not overwrite each other's) and checks its texts.
    void drawAtEachSize(const QString& tag, const QString& view, const QString& state = {}) {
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
            EXPECT_TRUE(image.save(artifactsDir() + QStringLiteral("/control-%1%2-%3-%4.png")
                                                        .arg(tag.toLower(),
                                                             state.isEmpty() ? QString() : QLatin1Char('-') + state,
                                                             QString::fromLatin1(size.name), theme)));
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

    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        testsupport::keyClick(*window, key, modifiers);
        settle();
    }

    QString focusedName() {
        QQuickItem* focused = window->activeFocusItem();
        if (!focused)
            return QStringLiteral("(no focus)");
        const QString name = accessibleName(focused);
        return name.isEmpty() ? QStringLiteral("(unnamed %1)").arg(testsupport::describe(focused)) : name;
    }

    // Puts the focus on the button named `name` as Tab would, and presses Space on it.
    void pressSpaceOn(const QString& name) {
        for (const auto& [button, buttonName] : workableButtons()) {
            if (buttonName == name) {
                button->forceActiveFocus(Qt::TabFocusReason);
                press(Qt::Key_Space);
                return;
            }
        }
        ADD_FAILURE() << "no button " << name.toStdString();
    }

    // Walks an open sheet with Tab from the control that holds the focus when it opens: each step's
    // control takes the focus in turn, in view and within the sheet, and its keys change what the
    // editor holds; after the last, Tab comes back round to the first. No control of the sheet is
    // left out.
    void walkTheSheet(const QString& sheetName, const std::vector<SheetStep>& steps) {
        QQuickItem* sheet = find(sheetName);
        ASSERT_NE(sheet, nullptr);
        QSet<QQuickItem*> reached;
        for (std::size_t i = 0; i <= steps.size(); ++i) {
            if (i > 0)
                press(Qt::Key_Tab);
            const SheetStep& step = steps[i % steps.size()];
            QQuickItem* focused = window->activeFocusItem();
            ASSERT_TRUE(focused && isAncestor(sheet, focused))
                << "the focus left the sheet on the way to " << step.control.toStdString() << ": "
                << (focused ? testsupport::describe(focused).toStdString() : "nothing");
            ASSERT_EQ(accessibleName(focused), step.control) << "step " << i;
            // A sheet's controls scroll: the one with the focus is brought into view. The view scrolls
            // as it is laid out again, which a loaded machine may do some frames after the key; a
            // control that never comes into view still fails, after the wait.
            for (QQuickItem* up = focused->parentItem(); up; up = up->parentItem()) {
                if (up->inherits("QQuickScrollView")) {
                    const auto inView = [&] { return sceneRect(up).contains(sceneRect(focused)); };
                    EXPECT_TRUE(QTest::qWaitFor(inView, 10000)) << step.control.toStdString() << " is out of view";
                }
            }
            if (i == steps.size())
                break;
            reached.insert(focused);
            for (const Qt::Key key : step.keys)
                press(key);
            if (step.read) {
                EXPECT_EQ(step.read(), step.after) << step.control.toStdString();
            }
        }
        QList<QQuickItem*> controls;
        testsupport::collectControls(sheet, controls);
        for (QQuickItem* control : controls)
            EXPECT_TRUE(reached.contains(control)) << testsupport::describe(control).toStdString() << " "
                                                   << accessibleName(control).toStdString() << " was skipped";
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
    automation.settings()->insert(QStringLiteral("isAdaptiveModeEnabled"), true);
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
    drawAtEachSize(QStringLiteral("Automation"), QStringLiteral("automationView"), QStringLiteral("discharging"));
    EXPECT_TRUE(find(QStringLiteral("cancelDischarge"))->isVisible());
    EXPECT_EQ(find(QStringLiteral("dischargeRunningTarget"))->property("text").toString(), "Target: 60%");
}

// The switches the automation page shows from the settings by name: a click or Space on a switch
// writes the model's setting through its setter (with the push its row asks for), and the switch
// follows the setting when it changes elsewhere.
TEST_P(ControlPagesRenderTest, TheAutomationSwitchesEditTheModelsSettingsAndFollowThem) {
    platform::ManualScheduler clock;
    ModelSettings settings(clock, std::make_shared<platform::MemoryPreferences>(),
                           std::make_shared<modeltest::RecordingReminders>());
    automation.settings()->bind(settings);
    QSignalSpy pushed(&settings, &ModelSettings::immediatePushRequested);
    dashboard.select(QStringLiteral("Automation"));
    window->resize(1600, 1000);
    settle();
    QQuickItem* sleep = find(QStringLiteral("sleepSwitch"));
    QQuickItem* adaptive = find(QStringLiteral("adaptiveSwitch"));
    ASSERT_TRUE(sleep && adaptive);
    EXPECT_FALSE(sleep->property("checked").toBool());
    window->grabWindow(); // lays the page out where the click finds the switch
    testsupport::click(*window, sceneRect(sleep).center());
    settle();
    EXPECT_TRUE(settings.stopChargingOnSleep());
    EXPECT_TRUE(sleep->property("checked").toBool());
    EXPECT_EQ(pushed.count(), 1);

    adaptive->forceActiveFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    EXPECT_TRUE(settings.isAdaptiveModeEnabled());
    EXPECT_TRUE(find(QStringLiteral("adaptiveActiveLine"))->isVisible());
    EXPECT_EQ(pushed.count(), 2);

    settings.setStopChargingOnSleep(false);
    settings.setIsAdaptiveModeEnabled(false);
    settle();
    EXPECT_FALSE(sleep->property("checked").toBool());
    EXPECT_FALSE(adaptive->property("checked").toBool());
    EXPECT_FALSE(find(QStringLiteral("adaptiveActiveLine"))->isVisible());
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
    // The window's two choices side by side within the page, each as wide as its words (given no
    // width, the picker once drew them on top of each other at the page's left edge).
    QQuickItem* system = find(QStringLiteral("window-systemManaged"));
    QQuickItem* custom = find(QStringLiteral("window-custom"));
    ASSERT_TRUE(system && custom);
    EXPECT_GE(system->width(), system->implicitWidth() - 0.5);
    EXPECT_GE(sceneRect(custom).left(), sceneRect(system).right());
    EXPECT_TRUE(sceneRect(find(QStringLiteral("calibrationView"))).contains(sceneRect(system)));
    walkWithTheKeyboard(true);

    in.phase = CalibrationPhase::dischargingToLow;
    in.percentage = 45;
    in.startPercentage = 80;
    in.minutesRemaining = 95;
    in.cancelError = QStringLiteral("The service did not answer.");
    calibration.setInputs(in);
    drawAtEachSize(QStringLiteral("Calibration"), QStringLiteral("calibrationView"), QStringLiteral("running"));
    EXPECT_TRUE(find(QStringLiteral("calibrationActive"))->isVisible());
    EXPECT_EQ(find(QStringLiteral("cancelError"))->property("text").toString(), "The service did not answer.");
    QSignalSpy cancelled(&calibration, &CalibrationPageModel::cancelRequested);
    walkWithTheKeyboard(true);
    EXPECT_EQ(cancelled.count(), 1);
}

// The page's two alerts: an error raised while the page was hidden shows when it opens, closing an
// alert acknowledges it, and a later one shows again. Each is closed from the keyboard: Tab reaches
// its OK button within the alert and Space presses it.
TEST_P(ControlPagesRenderTest, TheCalibrationAlertsShowWhenDueAndAcknowledgeOnClose) {
    const auto alert = [this](const char* name) -> QObject* {
        // A closed alert may wait for its deferred deletion, which needs a running event loop.
        for (QObject* dialog : window->findChildren<QObject*>(QString::fromLatin1(name))) {
            if (dialog->property("opened").toBool())
                return dialog;
        }
        return nullptr;
    };
    // An alert opens with the focus on its OK button, and Tab keeps it within the alert.
    const auto closeWithOk = [this](QObject* dialog) {
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(focusedName(), QStringLiteral("OK"));
        press(Qt::Key_Tab);
        ASSERT_EQ(focusedName(), QStringLiteral("OK"));
        press(Qt::Key_Space);
    };
    QSignalSpy acknowledged(&calibration, &CalibrationPageModel::errorAcknowledged);
    CalibrationInputs in;
    in.calibrationError = QStringLiteral("The service refused the write.");
    calibration.setInputs(in);
    dashboard.select(QStringLiteral("Calibration"));
    settle();
    ASSERT_NE(alert("calibrationErrorAlert"), nullptr);
    const QImage image = window->grabWindow();
    const QString theme = GetParam() == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
    EXPECT_TRUE(image.save(artifactsDir() + QStringLiteral("/control-calibration-alert-%1.png").arg(theme)));
    expectThemedPopup(image, alert("calibrationErrorAlert"), QStringLiteral("the error alert"),
                      GetParam() == ThemeMode::dark);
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
    const ScheduleInputs in = rulesAndTriggers();
    const CalendarTriggerRule& conference = in.triggers.front();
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
    drawAtEachSize(QStringLiteral("Scheduler"), QStringLiteral("schedulerView"), QStringLiteral("empty"));
}

// A hairline between the calibration's steps, idle and running; the schedule's overlap mark right
// after its rule's name, not off by the switch.
TEST_P(ControlPagesRenderTest, StepDividersAndTheOverlapMarkAfterTheName) {
    for (const CalibrationPhase phase : {CalibrationPhase::idle, CalibrationPhase::dischargingToLow}) {
        CalibrationInputs in;
        in.phase = phase;
        in.percentage = 45;
        calibration.setInputs(in);
        dashboard.select(QStringLiteral("Calibration"));
        settle();
        const bool idle = phase == CalibrationPhase::idle;
        QQuickItem* card = find(QLatin1String(idle ? "idleSteps" : "activeSteps"));
        ASSERT_NE(card, nullptr);
        QList<QQuickItem*> dividers;
        testsupport::collectNamed(card, QStringLiteral("stepDivider"), dividers);
        const qsizetype shown = std::count_if(dividers.begin(), dividers.end(), isShown);
        const qsizetype steps = (idle ? calibration.idleSteps() : calibration.activeSteps()).size();
        EXPECT_EQ(shown, steps - 1) << (idle ? "idle" : "running");
        // Inset 44 from the card's leading edge, and clear of its trailing edge as the rows are.
        window->grabWindow(); // lays the card out
        const QRectF cardRect = sceneRect(card);
        for (QQuickItem* divider : dividers) {
            if (!isShown(divider))
                continue;
            EXPECT_NEAR(sceneRect(divider).left() - cardRect.left(), 44, 0.5) << (idle ? "idle" : "running");
            EXPECT_NEAR(cardRect.right() - sceneRect(divider).right(), 16, 0.5) << (idle ? "idle" : "running");
        }
    }

    schedule.setInputs(rulesAndTriggers());
    dashboard.select(QStringLiteral("Scheduler"));
    settle();
    QList<QQuickItem*> marks;
    testsupport::collectNamed(window->contentItem(), QStringLiteral("conflictMark"), marks);
    int judged = 0;
    for (QQuickItem* mark : marks) {
        if (!isShown(mark))
            continue;
        QQuickItem* name = findItem(mark->parentItem(), QStringLiteral("ruleName"));
        ASSERT_NE(name, nullptr);
        const double gap = sceneRect(mark).left() - sceneRect(name).right();
        EXPECT_GE(gap, -0.5);
        EXPECT_LE(gap, 10) << name->property("text").toString().toStdString();
        ++judged;
    }
    EXPECT_GT(judged, 0);
}

// The colours a control is drawn with, read from the drawn image: its face (the commonest colour)
// and its text (the colour that stands out most from the face).
struct DrawnColours {
    QColor face;
    QColor text;
};

DrawnColours drawnColours(const QImage& image, const QRectF& area) {
    std::map<QRgb, int> counts;
    const QRect pixels = area.toAlignedRect().adjusted(2, 2, -2, -2).intersected(image.rect());
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x)
            ++counts[image.pixel(x, y)];
    DrawnColours drawn;
    int most = 0;
    for (const auto& [rgb, count] : counts)
        if (count > most) {
            most = count;
            drawn.face = QColor::fromRgb(rgb);
        }
    double best = 0;
    for (const auto& [rgb, count] : counts) {
        const double ratio = KXTheme::contrastRatio(drawn.face, QColor::fromRgb(rgb));
        if (ratio > best) {
            best = ratio;
            drawn.text = QColor::fromRgb(rgb);
        }
    }
    return drawn;
}

// A done step's tick stands out from its disc as a symbol must, at 3:1 at least.
TEST_P(ControlPagesRenderTest, ADoneStepsTickStandsOutFromItsDisc) {
    CalibrationInputs in;
    in.phase = CalibrationPhase::chargingToFullSecond;
    in.percentage = 60;
    calibration.setInputs(in);
    dashboard.select(QStringLiteral("Calibration"));
    settle();
    QQuickItem* card = find(QStringLiteral("activeSteps"));
    ASSERT_NE(card, nullptr);
    QList<QQuickItem*> ticks;
    testsupport::collectNamed(card, QStringLiteral("stepDone"), ticks);
    const QImage image = window->grabWindow();
    EXPECT_TRUE(image.save(
        artifactsDir() +
        QStringLiteral("/control-calibration-step-done-%1.png").arg(GetParam() == ThemeMode::dark ? "dark" : "light")));
    int judged = 0;
    for (QQuickItem* tick : ticks) {
        if (!isShown(tick))
            continue;
        const QRectF disc = sceneRect(tick->parentItem());
        const DrawnColours drawn = drawnColours(image, disc);
        EXPECT_GE(KXTheme::contrastRatio(drawn.face, drawn.text), 3.0)
            << drawn.text.name().toStdString() << " on " << drawn.face.name().toStdString();
        ++judged;
    }
    EXPECT_EQ(judged, 1) << "step 1 is done";
}

// The coloured start buttons, sampled as they are drawn: their text stands out from their face at the
// AA level (4.5:1) at least, and a button that cannot be pressed is drawn grey, not in its colour.
TEST_P(ControlPagesRenderTest, TheStartButtonsReadAtAALevelAndLookDisabledWhenDisabled) {
    AutomationInputs automationIn;
    automationIn.appleSilicon = true;
    automationIn.percentage = 80.6;
    automation.setInputs(automationIn);
    calibration.setInputs(CalibrationInputs{});
    const struct {
        const char* tag;
        const char* button;
        std::function<void(bool)> enable;
    } buttons[] = {{"Automation", "startDischarge",
                    [&](bool enabled) {
                        automationIn.percentage = enabled ? 80.6 : 20;
                        automation.setInputs(automationIn);
                        automation.appeared();
                    }},
                   {"Calibration", "startCalibration", [&](bool enabled) {
                        CalibrationInputs in;
                        in.installed = enabled;
                        calibration.setInputs(in);
                    }}};
    for (const auto& b : buttons) {
        dashboard.select(QString::fromLatin1(b.tag));
        settle();
        QQuickItem* button = find(QString::fromLatin1(b.button));
        ASSERT_NE(button, nullptr);
        b.enable(true);
        settle();
        ASSERT_TRUE(button->isEnabled()) << b.button;
        // Scrolled into view, as a user would.
        for (QQuickItem* up = button->parentItem(); up; up = up->parentItem()) {
            if (up->inherits("QQuickFlickable")) {
                auto* content = up->property("contentItem").value<QQuickItem*>();
                up->setProperty("contentY", std::max(0.0, button->mapToItem(content, QPointF(0, 0)).y() - 100));
                break;
            }
        }
        settle();
        ASSERT_TRUE(QRectF(QPointF(0, 0), QSizeF(window->size())).contains(sceneRect(button))) << b.button;
        const DrawnColours enabled = drawnColours(window->grabWindow(), sceneRect(button));
        EXPECT_GE(KXTheme::contrastRatio(enabled.face, enabled.text), 4.5)
            << b.button << ": " << enabled.text.name().toStdString() << " on " << enabled.face.name().toStdString();
        b.enable(false);
        settle();
        ASSERT_FALSE(button->isEnabled()) << b.button;
        const DrawnColours disabled = drawnColours(window->grabWindow(), sceneRect(button));
        EXPECT_LT(disabled.face.hsvSaturationF(), 0.25)
            << b.button << " disabled is drawn in colour: " << disabled.face.name().toStdString();
    }
}

// The trigger sheet, new and edited, at the smallest window: every control, text and scroll bar of
// it lies within the sheet (the new sheet's longer title once pushed Save, the fields and the slider
// past its right edge).
TEST_P(ControlPagesRenderTest, BothTriggerSheetsFitWithinTheirEdgesAtTheSmallestWindow) {
    const ScheduleInputs in = rulesAndTriggers();
    schedule.setInputs(in);
    dashboard.select(QStringLiteral("Scheduler"));
    window->resize(kSizes[0].width, kSizes[0].height);
    settle();
    const QString theme = GetParam() == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
    const struct {
        const char* name;
        std::optional<CalendarTriggerRule> rule;
    } sheets[] = {{"new", std::nullopt}, {"edit", in.triggers.front()}};
    for (const auto& s : sheets) {
        schedule.triggerEditor()->open(s.rule);
        settle();
        const QImage image = window->grabWindow();
        QQuickItem* sheet = find(QStringLiteral("triggerEditorSheet"));
        ASSERT_NE(sheet, nullptr);
        const QRectF edges = sceneRect(sheet).adjusted(-1, -1, 1, 1);
        QStringList outside;
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
            if (!isShown(item) || item->width() <= 0)
                return;
            const bool judged = testsupport::isControl(item) || item->inherits("QQuickScrollBar") ||
                                (item->inherits("QQuickText") && !item->property("text").toString().isEmpty());
            if (judged && !edges.contains(sceneRect(item)))
                outside.append(testsupport::describe(item) + QLatin1Char(' ') + item->property("text").toString());
            for (QQuickItem* child : item->childItems())
                walk(child);
        };
        walk(sheet);
        EXPECT_TRUE(outside.isEmpty()) << s.name << " sheet, past its edges:\n" << outside.join('\n').toStdString();
        EXPECT_TRUE(image.save(artifactsDir() + QStringLiteral("/control-trigger-sheet-%1-%2.png").arg(s.name, theme)));
        schedule.triggerEditor()->cancel();
        settle();
    }
}

// The two editor sheets worked with the keyboard alone, each opened with Space on the page's button
// for it: the focus starts in the name field, Tab reaches every control in the order they are drawn
// and comes back round without leaving the sheet, and each control does its work with the keys a
// user expects. Save (Space on it, or Return in a field), Cancel and Escape close the sheet, only
// Save keeps the edits, and the focus goes back to the button that opened it.
TEST_P(ControlPagesRenderTest, TheEditorSheetsWorkFromTheKeyboardAlone) {
    ScheduleInputs in = rulesAndTriggers();
    schedule.setInputs(in);
    dashboard.select(QStringLiteral("Scheduler"));
    settle();
    RuleEditorModel* rule = schedule.ruleEditor();
    TriggerEditorModel* trigger = schedule.triggerEditor();
    const auto read = [](QObject* editor, const char* name) {
        return [editor, name] { return editor->property(name); };
    };
    const auto days = [rule] {
        QVariantList chosen;
        for (const qint64 day : rule->fields().days)
            chosen.append(int(day));
        return QVariant(chosen);
    };
    const auto daysOf = [](std::initializer_list<int> list) {
        QVariantList chosen;
        for (const int day : list)
            chosen.append(day);
        return QVariant(chosen);
    };
    const std::vector<SheetStep> ruleSteps = {
        {QStringLiteral("Rule Name"), {Qt::Key_End, Qt::Key_S}, read(rule, "name"), QStringLiteral("Work Hourss")},
        {QStringLiteral("Sun"), {Qt::Key_Space}, days, daysOf({1, 2, 3, 4, 5, 6})},
        {QStringLiteral("Mon"), {Qt::Key_Space}, days, daysOf({1, 3, 4, 5, 6})},
        {QStringLiteral("Tue"), {Qt::Key_Space}, days, daysOf({1, 4, 5, 6})},
        {QStringLiteral("Wed"), {Qt::Key_Space}, days, daysOf({1, 5, 6})},
        {QStringLiteral("Thu"), {Qt::Key_Space}, days, daysOf({1, 6})},
        {QStringLiteral("Fri"), {Qt::Key_Space}, days, daysOf({1})},
        {QStringLiteral("Sat"), {Qt::Key_Space}, days, daysOf({1, 7})},
        {QStringLiteral("Every day"), {Qt::Key_Space}, days, daysOf({1, 2, 3, 4, 5, 6, 7})},
        {QStringLiteral("Weekdays"), {Qt::Key_Space}, days, daysOf({2, 3, 4, 5, 6})},
        {QStringLiteral("Weekends"), {Qt::Key_Space}, days, daysOf({1, 7})},
        {QStringLiteral("From"), {Qt::Key_Down}, read(rule, "startHour"), 10},
        {QStringLiteral("Until"), {Qt::Key_Up}, read(rule, "endHour"), 16},
        {QStringLiteral("Charge Limit"), {Qt::Key_Right, Qt::Key_Right}, read(rule, "chargeLimit"), 72},
        {QStringLiteral("Auto-discharge when rule starts"), {Qt::Key_Space}, read(rule, "enableDischarge"), true},
        {QStringLiteral("Discharge target"), {Qt::Key_Left}, read(rule, "dischargeTarget"), 59},
        {QStringLiteral("Cancel"), {}, {}, {}},
        {QStringLiteral("Save"), {}, {}, {}},
    };
    const std::vector<SheetStep> triggerSteps = {
        {QStringLiteral("Trigger Name"),
         {Qt::Key_End, Qt::Key_S},
         read(trigger, "name"),
         QStringLiteral("Conferencess")},
        {QStringLiteral("Keywords"),
         {Qt::Key_End, Qt::Key_Comma, Qt::Key_G},
         read(trigger, "keywordsText"),
         QStringLiteral("conference, summit, expo, keynote,g")},
        {QStringLiteral("Charge Limit"), {Qt::Key_Left}, read(trigger, "chargeLimit"), 94},
        {QStringLiteral("2 hours before event"), {Qt::Key_Space}, read(trigger, "lookAheadHours"), 2},
        {QStringLiteral("6 hours before event"), {Qt::Key_Space}, read(trigger, "lookAheadHours"), 6},
        // The chosen window pressed again stays chosen, and is drawn so.
        {QStringLiteral("12 hours before event"),
         {Qt::Key_Space, Qt::Key_Space},
         [this, trigger] {
             return QVariant(
                 QVariantList{trigger->property("lookAheadHours"), window->activeFocusItem()->property("checked")});
         },
         QVariantList{12, true}},
        {QStringLiteral("24 hours before event"), {Qt::Key_Space}, read(trigger, "lookAheadHours"), 24},
        {QStringLiteral("Cancel"), {}, {}, {}},
        {QStringLiteral("Save"), {}, {}, {}},
    };
    QString savedName;
    int saves = 0;
    QObject::connect(rule, &RuleEditorModel::saved, [&](const ChargeScheduleRule& saved) {
        savedName = saved.name;
        ++saves;
    });
    QObject::connect(trigger, &TriggerEditorModel::saved, [&](const CalendarTriggerRule& saved) {
        savedName = saved.name;
        ++saves;
    });
    struct Sheet {
        QString opener;
        QString sheet;
        const std::vector<SheetStep>& steps;
        QObject* editor;
    };
    for (const Sheet& sheet :
         {Sheet{QStringLiteral("Edit rule: Work Hours"), QStringLiteral("ruleEditorSheet"), ruleSteps, rule},
          Sheet{QStringLiteral("Edit trigger: Conferences"), QStringLiteral("triggerEditorSheet"), triggerSteps,
                trigger}}) {
        SCOPED_TRACE(sheet.sheet.toStdString());
        const auto isOpen = [&] { return sheet.editor->property("isOpen").toBool(); };
        const auto open = [&] {
            pressSpaceOn(sheet.opener);
            ASSERT_TRUE(isOpen());
            EXPECT_EQ(focusedName(), sheet.steps.front().control) << "the focus when the sheet opens";
        };
        // Closed by a key: the sheet goes, `saved` more edits are kept, and the focus is back on the
        // button that opened it.
        const auto expectClosed = [&](int savesBefore, int saved) {
            EXPECT_FALSE(isOpen());
            EXPECT_EQ(saves, savesBefore + saved);
            EXPECT_EQ(focusedName(), sheet.opener) << "the focus after the sheet closed";
        };

        int before = saves;
        open();
        walkTheSheet(sheet.sheet, sheet.steps);
        press(Qt::Key_Backtab, Qt::ShiftModifier);
        ASSERT_EQ(focusedName(), QStringLiteral("Save"));
        press(Qt::Key_Space);
        expectClosed(before, 1);
        EXPECT_EQ(savedName, sheet.steps.front().after.toString());

        before = saves;
        open();
        press(Qt::Key_X);
        press(Qt::Key_Escape);
        expectClosed(before, 0);

        open();
        press(Qt::Key_Backtab, Qt::ShiftModifier);
        press(Qt::Key_Backtab, Qt::ShiftModifier);
        ASSERT_EQ(focusedName(), QStringLiteral("Cancel"));
        press(Qt::Key_Space);
        expectClosed(before, 0);

        open();
        press(Qt::Key_Return);
        expectClosed(before, 1);
    }

    // A control pressed keeps the focus when the rows come back changed, as they do from the service.
    QString nightModePreset;
    for (const auto& [button, name] : workableButtons())
        if (name.startsWith(QLatin1String("Night Mode, ")))
            nightModePreset = name;
    pressSpaceOn(nightModePreset);
    in.rules.push_back({QUuid::createUuid(), QStringLiteral("Gym"), {2, 4}, 18, 20, 60, std::nullopt, true});
    schedule.setInputs(in);
    settle();
    EXPECT_EQ(focusedName(), nightModePreset);
    pressSpaceOn(QStringLiteral("Enable rule: Night Mode"));
    in.rules[2].isEnabled = true;
    schedule.setInputs(in);
    settle();
    EXPECT_EQ(focusedName(), QStringLiteral("Enable rule: Night Mode"));
    pressSpaceOn(QStringLiteral("Enable trigger: Conferences"));
    in.triggers[0].isEnabled = false;
    schedule.setInputs(in);
    settle();
    EXPECT_EQ(focusedName(), QStringLiteral("Enable trigger: Conferences"));

    // A row deleted: when the rows come back without it, the focus is on the row that took its place
    // (the one before it when it was the last), and on the list's add button when none is left.
    const auto deleteRule = [&](const QString& name, const QString& focusAfter) {
        pressSpaceOn(QStringLiteral("Delete rule: %1").arg(name));
        std::erase_if(in.rules, [&](const ChargeScheduleRule& rule) { return rule.name == name; });
        schedule.setInputs(in);
        settle();
        EXPECT_EQ(focusedName(), focusAfter) << "after deleting " << name.toStdString();
    };
    in.activeRule.reset();
    deleteRule(QStringLiteral("Night Mode"), QStringLiteral("Enable rule: Gym"));
    deleteRule(QStringLiteral("Gym"), QStringLiteral("Enable rule: Late Meetings"));
    deleteRule(QStringLiteral("Work Hours"), QStringLiteral("Enable rule: Late Meetings"));
    deleteRule(QStringLiteral("Late Meetings"), QStringLiteral("Add Schedule Rule"));
    pressSpaceOn(QStringLiteral("Delete trigger: Conferences"));
    in.triggers.clear();
    in.activeTrigger.reset();
    schedule.setInputs(in);
    settle();
    const QString afterTrigger = focusedName();
    EXPECT_TRUE(afterTrigger.startsWith(QLatin1String("Enable trigger: ")) ||
                afterTrigger == QLatin1String("Add Calendar Trigger"))
        << afterTrigger.toStdString();
}

// Every word on a control of the three pages, idle and running, and of both editor sheets, sampled
// as drawn at the large size, top and bottom of each page: it reads at the AA level (4.5:1) at least
// on the face behind it. Coloured text on light faces (the accent, orange, red) and platform controls
// drawn without the theme's palette did not.
// The rule editor's drop-down list, opened by a click on its button and stepped by a key, in the
// theme's colours: its face follows the appearance, and its entries' words, the highlighted one's
// included, read at 4.5:1.
TEST_P(ControlPagesRenderTest, TheRuleEditorsDropDownListTakesTheThemesColours) {
    const ScheduleInputs in = rulesAndTriggers();
    schedule.setInputs(in);
    dashboard.select(QStringLiteral("Scheduler"));
    schedule.ruleEditor()->open(in.rules.front());
    settle();
    QQuickItem* from = find(QStringLiteral("ruleFrom"));
    ASSERT_NE(from, nullptr);
    window->grabWindow(); // lays the sheet out where the click finds the button
    testsupport::click(*window, sceneRect(from).center());
    settle();
    auto* list = from->property("popup").value<QObject*>();
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->property("opened").toBool());
    const int chosen = from->property("currentIndex").toInt();
    press(Qt::Key_Down);
    EXPECT_EQ(from->property("highlightedIndex").toInt(), chosen + 1);

    const QImage image = window->grabWindow();
    const QString theme = GetParam() == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
    EXPECT_TRUE(image.save(artifactsDir() + QStringLiteral("/control-rule-editor-list-%1.png").arg(theme)));
    expectThemedPopup(image, list, QStringLiteral("the hours' list"), GetParam() == ThemeMode::dark);
}

TEST_P(ControlPagesRenderTest, EveryWordOnAControlReadsAtAALevel) {
    window->resize(kSizes[1].width, kSizes[1].height);
    int judged = 0;
    QStringList problems;
    const auto judge = [&](const QString& what, QQuickItem* root) {
        ASSERT_NE(root, nullptr) << what.toStdString();
        auto* flickable =
            root->inherits("QQuickScrollView") ? root->property("contentItem").value<QQuickItem*>() : nullptr;
        for (const double at : {0.0, 1.0}) {
            if (flickable) {
                const double room = flickable->property("contentHeight").toDouble() - flickable->height();
                flickable->setProperty("contentY", std::max(0.0, room * at));
            }
            settle();
            const QImage image = window->grabWindow();
            for (const QString& problem : testsupport::lowContrastControlTexts(image, root, sceneRect(root), &judged))
                problems.append(what + QStringLiteral(": ") + problem);
            if (!flickable)
                break;
        }
    };
    AutomationInputs automationIn;
    automationIn.appleSilicon = true;
    automationIn.percentage = 80.6;
    automation.setInputs(automationIn);
    dashboard.select(QStringLiteral("Automation"));
    judge(QStringLiteral("automation"), find(QStringLiteral("automationView")));
    automationIn.dischargeActive = true;
    automationIn.dischargeTarget = 60;
    automation.setInputs(automationIn);
    judge(QStringLiteral("automation, discharging"), find(QStringLiteral("automationView")));

    CalibrationInputs calibrationIn;
    calibrationIn.autoTrigger = true;
    calibrationIn.windowMode = QStringLiteral("custom");
    calibration.setInputs(calibrationIn);
    dashboard.select(QStringLiteral("Calibration"));
    judge(QStringLiteral("calibration"), find(QStringLiteral("calibrationView")));
    calibrationIn.phase = CalibrationPhase::dischargingToLow;
    calibrationIn.percentage = 45;
    calibrationIn.startPercentage = 80;
    calibration.setInputs(calibrationIn);
    judge(QStringLiteral("calibration, running"), find(QStringLiteral("calibrationView")));

    const ScheduleInputs in = rulesAndTriggers();
    schedule.setInputs(in);
    dashboard.select(QStringLiteral("Scheduler"));
    judge(QStringLiteral("schedule"), find(QStringLiteral("schedulerView")));
    // A field of a sheet with its words selected as a user selects them, clicked and Ctrl+A: the
    // selected words are judged on the selection (white on the plain accent read at 4.0:1).
    const auto selectAllIn = [&](const QString& sheet, const QString& name) {
        QQuickItem* field = findItem(find(sheet), name);
        ASSERT_NE(field, nullptr) << name.toStdString();
        window->grabWindow(); // lays the sheet out where the click finds the field
        testsupport::click(*window, sceneRect(field).center());
        press(Qt::Key_A, Qt::ControlModifier);
        ASSERT_EQ(field->property("selectedText").toString(), field->property("text").toString());
    };
    schedule.ruleEditor()->open(in.rules.front());
    selectAllIn(QStringLiteral("ruleEditorSheet"), QStringLiteral("ruleName"));
    judge(QStringLiteral("rule sheet, its name selected"), find(QStringLiteral("ruleEditorSheet")));
    schedule.ruleEditor()->cancel();
    schedule.triggerEditor()->open(in.triggers.front());
    selectAllIn(QStringLiteral("triggerEditorSheet"), QStringLiteral("triggerKeywords"));
    judge(QStringLiteral("trigger sheet, its keywords selected"), find(QStringLiteral("triggerEditorSheet")));
    schedule.triggerEditor()->cancel();
    schedule.setInputs({});
    judge(QStringLiteral("schedule, no calendar"), find(QStringLiteral("schedulerView")));

    EXPECT_GT(judged, 20);
    EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
}

// The schedule page's status words (what holds the limit, the overlap warning, the trigger's Active
// mark) read at 4.5:1 on what is behind them in both themes: the system's green and orange as they
// are read at 1.9:1 to 2.5:1 on the light window and card.
TEST_P(ControlPagesRenderTest, TheSchedulesStatusWordsReadAtAALevel) {
    window->resize(kSizes[1].width, kSizes[1].height);
    schedule.setInputs(rulesAndTriggers());
    dashboard.select(QStringLiteral("Scheduler"));
    settle();
    const QImage image = window->grabWindow();
    const QRectF shown(QPointF(0, 0), image.deviceIndependentSize());
    QStringList problems;
    for (const char* name : {"schedulerHeader", "conflictBanner", "triggerActive"}) {
        QQuickItem* status = find(QString::fromLatin1(name));
        ASSERT_NE(status, nullptr) << name;
        ASSERT_TRUE(isShown(status)) << name;
        int judged = 0;
        for (const QString& problem : testsupport::lowContrastTexts(image, status, shown, &judged))
            problems.append(QLatin1String(name) + QStringLiteral(": ") + problem);
        EXPECT_GT(judged, 0) << name;
    }
    EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
}

// A switch of appearance while the page shows, clicked in the sidebar: every word of the schedule page
// (its link-style buttons, the overlap banner) takes the new appearance's colour and reads at 4.5:1,
// as it does when the window is built in that appearance. Saved as it is drawn after the switch.
TEST_P(ControlPagesRenderTest, EveryWordReadsAtAALevelAfterALiveSwitchOfAppearance) {
    window->resize(kSizes[1].width, kSizes[1].height);
    schedule.setInputs(rulesAndTriggers());
    dashboard.select(QStringLiteral("Scheduler"));
    settle();
    window->grabWindow(); // draws the page in the appearance it was built in
    const bool toDark = GetParam() == ThemeMode::light;
    QQuickItem* other = find(toDark ? QStringLiteral("appearance-moon") : QStringLiteral("appearance-sun.max"));
    ASSERT_NE(other, nullptr);
    testsupport::click(*window, sceneRect(other).center());
    settle();
    ASSERT_EQ(KXTheme::instance().isDark(), toDark);
    const QImage image = window->grabWindow();
    EXPECT_TRUE(image.save(artifactsDir() + QStringLiteral("/control-scheduler-switched-to-%1.png")
                                                .arg(toDark ? QStringLiteral("dark") : QStringLiteral("light"))));
    QQuickItem* page = find(QStringLiteral("schedulerView"));
    ASSERT_NE(page, nullptr);
    int judged = 0;
    const QStringList problems = testsupport::lowContrastTexts(image, page, sceneRect(page), &judged);
    EXPECT_GT(judged, 10);
    EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
}

// Every trigger row's switch stands in one column, the built-in Travel Day's too, which has neither an
// edit nor a delete button beside it.
TEST_P(ControlPagesRenderTest, EveryTriggerRowsSwitchStandsInOneColumn) {
    schedule.setInputs(rulesAndTriggers());
    dashboard.select(QStringLiteral("Scheduler"));
    settle();
    window->grabWindow(); // lays the rows out
    QQuickItem* travel = find(QStringLiteral("triggerSwitch-Travel Day"));
    QQuickItem* conferences = find(QStringLiteral("triggerSwitch-Conferences"));
    ASSERT_TRUE(travel && conferences);
    EXPECT_NEAR(sceneRect(travel).right(), sceneRect(conferences).right(), 0.5);
}

// The keyboard's place is plain to see: every control of the three pages that Tab reaches draws the
// ring, and so does the button a sheet closed with Escape gives the focus back to. The ring's pixels
// stand out from the card around it at 3:1 at least, as a control's boundary must.
TEST_P(ControlPagesRenderTest, TabAndAClosedSheetShowAPlainFocusRing) {
    window->resize(kSizes[1].width, kSizes[1].height);
    AutomationInputs automationIn;
    automationIn.appleSilicon = true;
    automationIn.percentage = 80.6;
    automation.setInputs(automationIn);
    CalibrationInputs calibrationIn;
    calibrationIn.autoTrigger = true;
    calibrationIn.windowMode = QStringLiteral("custom");
    calibration.setInputs(calibrationIn);
    const ScheduleInputs in = rulesAndTriggers();
    schedule.setInputs(in);
    for (const char* tag : {"Automation", "Calibration", "Scheduler"}) {
        dashboard.select(QString::fromLatin1(tag));
        settle();
        const QStringList missing = testsupport::controlsWithoutFocusRing(*window);
        EXPECT_TRUE(missing.isEmpty()) << tag << ":\n" << missing.join('\n').toStdString();
    }

    const QString opener = QStringLiteral("Edit trigger: Conferences");
    pressSpaceOn(opener);
    ASSERT_TRUE(schedule.triggerEditor()->isOpen());
    press(Qt::Key_Escape);
    ASSERT_FALSE(schedule.triggerEditor()->isOpen());
    ASSERT_EQ(focusedName(), opener);
    QQuickItem* button = window->activeFocusItem();
    QQuickItem* ring = findItem(button, QStringLiteral("focusRing"));
    ASSERT_NE(ring, nullptr) << "the button has no focus ring";
    EXPECT_TRUE(ring->isVisible()) << "no ring on the button the focus came back to";
    const QImage image = window->grabWindow();
    // The middle of the ring's left side, and the card just outside it.
    const QRectF bounds = sceneRect(ring);
    const qreal dpr = image.devicePixelRatio();
    const QColor drawn = image.pixelColor((QPointF(bounds.left() + 1.5, bounds.center().y()) * dpr).toPoint());
    const QColor around = image.pixelColor((QPointF(bounds.left() - 2.5, bounds.center().y()) * dpr).toPoint());
    EXPECT_GE(KXTheme::contrastRatio(drawn, around), 3.0)
        << drawn.name().toStdString() << " on " << around.name().toStdString();
    const QString theme = GetParam() == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
    EXPECT_TRUE(image.save(artifactsDir() + QStringLiteral("/control-focus-after-sheet-%1.png").arg(theme)));
}

// Cancel Calibration stays where it is when the run's minutes line comes; the trigger sheet's
// look-ahead choices stand on one row, none of them cut off.
TEST_P(ControlPagesRenderTest, CancelStaysStillAndTheLookAheadChoicesStandOnOneRow) {
    CalibrationInputs in;
    in.phase = CalibrationPhase::dischargingToLow;
    in.percentage = 45;
    in.startPercentage = 80;
    calibration.setInputs(in);
    dashboard.select(QStringLiteral("Calibration"));
    settle();
    QQuickItem* cancel = find(QStringLiteral("cancelCalibration"));
    ASSERT_NE(cancel, nullptr);
    window->grabWindow();
    const double before = sceneRect(cancel).top();
    in.minutesRemaining = 95;
    calibration.setInputs(in);
    settle();
    window->grabWindow();
    ASSERT_FALSE(calibration.property("minutesLine").toString().isEmpty());
    EXPECT_NEAR(sceneRect(cancel).top(), before, 0.5);

    const ScheduleInputs rules = rulesAndTriggers();
    schedule.setInputs(rules);
    dashboard.select(QStringLiteral("Scheduler"));
    window->resize(kSizes[0].width, kSizes[0].height);
    schedule.triggerEditor()->open(rules.triggers.front());
    settle();
    window->grabWindow();
    QList<QQuickItem*> choices;
    const QVariantList offered = schedule.triggerEditor()->property("lookAheadChoices").toList();
    ASSERT_GT(offered.size(), 1);
    // Found by their accessible names, which do not depend on how the choices are drawn.
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
        if (item->inherits("QQuickAbstractButton") && isShown(item) &&
            accessibleName(item).endsWith(QLatin1String("before event")))
            choices.append(item);
        for (QQuickItem* child : item->childItems())
            collect(child);
    };
    collect(find(QStringLiteral("triggerEditorSheet")));
    ASSERT_EQ(choices.size(), offered.size());
    for (QQuickItem* choice : choices) {
        EXPECT_NEAR(sceneRect(choice).top(), sceneRect(choices.front()).top(), 0.5)
            << accessibleName(choice).toStdString() << " is on another row";
        QList<QQuickItem*> texts;
        testsupport::collectTexts(choice, texts);
        for (QQuickItem* text : texts)
            EXPECT_FALSE(text->property("truncated").toBool()) << text->property("text").toString().toStdString();
    }
    schedule.triggerEditor()->cancel();
}

INSTANTIATE_TEST_SUITE_P(Themes, ControlPagesRenderTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return info.param == ThemeMode::dark ? "Dark" : "Light"; });

} // namespace
