/*
 * Loads the launch sheets' QML with live models behind it, then judges the result by item
 * positions, by the pixels of a grabbed window and by what the models report when the controls are
 * worked. The first fixture puts one sheet from a table alone into a bare window. The second
 * builds the whole dashboard window around an AppScene and waits for the tip to open in its popup.
 * Both choose the software renderer before their first window and set the theme on the shared
 * KXTheme instance before creating any QML, so each case starts in its own appearance.
 */
#include "Brenmoralix/frame/DashboardModel.h"
#include "Brenmoralix/frame/Theme.h"
#include "Brenmoralix/shell/AppScene.h"
#include "Brenmoralix/shell/LaunchSheets.h"
#include "tests/app/QuickViewSupport.h"

#include "platform/prefs/MemoryPreferences.h"
#include "platform/sysinfo/ProfileSystemInfo.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>

#include <cmath>
#include <memory>

// The two launch sheets drawn offscreen in light and dark, saved as test artifacts.
namespace {

using testsupport::artifactsDir;
using testsupport::findItem;
using testsupport::sceneRect;

// Depth-first search that returns the first match, or null if there is none; the root itself must
// not be null. It walks QObject children as well as visual ones because a shortcut is not an item
// and so never appears among childItems().
QObject* findObject(QObject* root, const QString& name) {
    if (root->objectName() == name)
        return root;
    for (QObject* child : root->children())
        if (QObject* found = findObject(child, name))
            return found;
    // An item's visual parent can differ from its QObject parent, so items missing from children()
    // are looked for here. A subtree reachable both ways is walked twice, which costs only time.
    if (auto* item = qobject_cast<QQuickItem*>(root))
        for (QQuickItem* child : item->childItems())
            if (QObject* found = findObject(child, name))
                return found;
    return nullptr;
}

struct Sheet {
    const char* name;
    const char* qml;
    // Object names are this prefix plus an index from 0: "diffRow" with 5 rows gives diffRow0 to
    // diffRow4.
    const char* rowPrefix;
    // Also tells the sheets apart: the fixture and the button test take a sheet with 5 rows for
    // the comparison banner and the other for the tip. A new sheet with 5 rows would get the wrong
    // model.
    int rows;
    const char* button;
};

// The test parameter is an index into this table, and the name generator at the instantiation
// calls index 0 "Comparison" and the other "Tip", so the order here matters.
const Sheet kSheets[] = {
    {"macos264", "qrc:/Brenmoralix/shell/MacOS264BannerView.qml", "diffRow", 5, "bannerButton"},
    {"system-limit-tip", "qrc:/Brenmoralix/shell/SystemLimitTipView.qml", "stepRow", 3, "openSettingsButton"},
};

class LaunchSheetsRenderTest : public ::testing::TestWithParam<std::tuple<ThemeMode, int>> {
protected:
    // Qt takes the graphics API only before the first window sets up its scene graph, hence once
    // for the suite and not in each SetUp.
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void SetUp() override {
        KXTheme::instance().setThemeMode(std::get<0>(GetParam()));
        sheet = &kSheets[std::get<1>(GetParam())];
        QQmlComponent component(&engine, QUrl(QString::fromLatin1(sheet->qml)));
        // A qrc URL loads synchronously, so the component is ready or in error right away. A fatal
        // failure in SetUp keeps the test body from running, so the tests may use view unchecked.
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        QObject* model = sheet->rows == 5 ? static_cast<QObject*>(&banner) : static_cast<QObject*>(&tip);
        // The model goes in as an initial property so that bindings find it on their first
        // evaluation instead of running once against nothing.
        view.reset(qobject_cast<QQuickItem*>(
            component.createWithInitialProperties({{QStringLiteral("model"), QVariant::fromValue(model)}})));
        ASSERT_NE(view, nullptr) << component.errorString().toStdString();
        // This sets only the visual parent, which is what gets the sheet drawn; the unique_ptr
        // still owns it.
        view->setParentItem(window.contentItem());
        window.show();
        // The sheet's height follows its wrapped text: size the window to it once laid out.
        for (int frame = 0; frame < 10; ++frame)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // A window has whole-number sizes, so the height is rounded up: 412.3 becomes 413, where
        // cutting it to 412 would lose the sheet's last edge.
        window.resize(int(view->width()), int(std::ceil(view->height())));
        for (int frame = 0; frame < 10; ++frame)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    // Members are destroyed in reverse order: the view goes first, then the window, the models and
    // the engine, so the QML never outlives what it is bound to.
    QQmlEngine engine;
    MacOS264BannerModel banner;
    int openedSettings = 0;
    // The callback only counts, so no settings window opens during the test.
    SystemLimitTipModel tip{[this] { ++openedSettings; }};
    QQuickWindow window;
    std::unique_ptr<QQuickItem> view;
    const Sheet* sheet = nullptr;
};

TEST_P(LaunchSheetsRenderTest, DrawsTheSheetAndSavesAnImage) {
    const QImage image = window.grabWindow();
    ASSERT_FALSE(image.isNull());
    const bool dark = std::get<0>(GetParam()) == ThemeMode::dark;
    // Sheet and appearance are both in the name, as in launch-sheet-macos264-dark.png, so the four
    // cases do not overwrite one another.
    EXPECT_TRUE(image.save(artifactsDir() + QStringLiteral("/launch-sheet-%1-%2.png")
                                                .arg(QString::fromLatin1(sheet->name),
                                                     dark ? QStringLiteral("dark") : QStringLiteral("light"))));
    EXPECT_EQ(view->width(), 480);
    // The background follows the appearance.
    EXPECT_EQ(image.pixelColor(2, 2).lightness() < 128, dark);

    // Header, the rows in order, then the button: inside the sheet's margins, one under another.
    qreal lastBottom = sceneRect(findItem(view.get(), QStringLiteral("sheetMessage"))).bottom();
    // lastBottom starts at the message's bottom and moves down row by row, so an overlap or a
    // swapped pair fails at the row concerned. The half unit allows for fractional layout
    // positions.
    for (int row = 0; row < sheet->rows; ++row) {
        QQuickItem* item = findItem(view.get(), QString::fromLatin1(sheet->rowPrefix) + QString::number(row));
        ASSERT_NE(item, nullptr) << row;
        const QRectF rect = sceneRect(item);
        EXPECT_GE(rect.top(), lastBottom - 0.5) << row;
        // The rows must lie between x = 44 and x = 436 of the 480 wide sheet, give or take 0.5.
        // The button may be wider: 480 - 72 = 408, which is 36 less on either side.
        EXPECT_GE(rect.left(), 36 + 8 - 0.5) << row;
        EXPECT_LE(rect.right(), 480 - 36 - 8 + 0.5) << row;
        EXPECT_GT(rect.height(), 20) << row;
        lastBottom = rect.bottom();
    }
    QQuickItem* button = findItem(view.get(), QString::fromLatin1(sheet->button));
    ASSERT_NE(button, nullptr);
    EXPECT_GE(sceneRect(button).top(), lastBottom);
    EXPECT_NEAR(sceneRect(button).width(), 480 - 72, 0.5);
    // The window took its height from the sheet in SetUp, so this fails if the sheet grew after
    // that.
    EXPECT_LE(sceneRect(view.get()).bottom(), window.height() + 0.5);
}

TEST_P(LaunchSheetsRenderTest, TheButtonsReachTheModel) {
    // Both models write to one list, though only one is bound to the view.
    QStringList events;
    QObject::connect(&banner, &MacOS264BannerModel::dismissed, [&] { events << QStringLiteral("dismissed"); });
    QObject::connect(&tip, &SystemLimitTipModel::dismissed, [&](bool again) {
        events << (again ? QStringLiteral("dismissed(true)") : QStringLiteral("dismissed(false)"));
    });
    // Command/Ctrl-Return does what the primary button does.
    QObject* shortcut = findObject(view.get(), QStringLiteral("primaryShortcut"));
    ASSERT_NE(shortcut, nullptr);
    // Raises the signal directly, with no key event or active window needed. It proves what the
    // handler does, not which keys trigger it.
    QMetaObject::invokeMethod(shortcut, "activated");
    if (sheet->rows == 5) {
        EXPECT_EQ(events, QStringList{QStringLiteral("dismissed")});
        return;
    }
    EXPECT_EQ(openedSettings, 1);
    EXPECT_TRUE(events.isEmpty()) << "opening the settings closed the tip";
    QObject* checkbox = findItem(view.get(), QStringLiteral("dontShowAgain"));
    ASSERT_NE(checkbox, nullptr);
    // Setting checked from code does not raise toggled, which Qt Quick Controls keeps for the
    // user's own action, so the signal is raised by hand on the next line.
    checkbox->setProperty("checked", true);
    QMetaObject::invokeMethod(checkbox, "toggled");
    QMetaObject::invokeMethod(findItem(view.get(), QStringLiteral("skipButton")), "clicked");
    EXPECT_EQ(events, QStringList{QStringLiteral("dismissed(true)")});
}

// Two themes by two sheets make four cases, with names such as DarkTip; gtest needs them unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Sheets, LaunchSheetsRenderTest,
                         ::testing::Combine(::testing::Values(ThemeMode::light, ThemeMode::dark),
                                            ::testing::Values(0, 1)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == ThemeMode::dark ? "Dark" : "Light") +
                                    (std::get<1>(info.param) == 0 ? "Comparison" : "Tip");
                         });

// The system-limit tip as the main window shows it, over the dashboard in its popup, its checkbox
// ticked by a click: the sheet's face follows the appearance, the box stands out from it at 3:1 (a
// control's boundary) ticked or not, and its words read at 4.5:1.
class TipCheckboxRenderTest : public ::testing::TestWithParam<ThemeMode> {
protected:
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }
    void SetUp() override { KXTheme::instance().setThemeMode(GetParam()); }

    platform::MemoryPreferences preferences;
    const platform::ProfileSystemInfo systemInfo{platform::MachineProfile{}};
    InstallationStatus installed; // installed from the start
};

// The strongest contrast with `face` of a colour drawn within `area` (scene coordinates).
double strongestContrast(const QImage& image, const QRectF& area, const QColor& face) {
    // The area is in scene units and the image in device pixels: at a ratio of 2, a 16 by 16 box
    // at (10, 20) covers 32 by 32 pixels from (20, 40). The intersection keeps every pixel read
    // inside the image.
    const QRect pixels = QRectF(area.topLeft() * image.devicePixelRatio(), area.size() * image.devicePixelRatio())
                             .toAlignedRect()
                             .intersected(image.rect());
    // 1 is the lowest contrast there is, so an area outside the image returns 1 and fails the
    // caller's limit. A single strong pixel is enough to raise the result.
    double best = 1;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x)
            best = std::max(best, KXTheme::contrastRatio(face, QColor::fromRgb(image.pixel(x, y) | 0xff000000)));
    return best;
}

TEST_P(TipCheckboxRenderTest, TheCheckboxAndItsWordsStandOutOnTheSheet) {
    preferences.setBool(QString(AppScene::kHasSeenBannerKey), true); // the tip comes first
    // Declared before the engine and the window, so it is destroyed after the QML that refers to
    // it.
    AppScene scene(preferences, systemInfo, installed);
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Brenmoralix/frame/DashboardWindow.qml")));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{QStringLiteral("scene"), QVariant::fromValue(&scene)}})));
    ASSERT_NE(window, nullptr) << component.errorString().toStdString();
    window->show();
    QObject* sheet = window->findChild<QObject*>(QStringLiteral("launchSheet"));
    ASSERT_NE(sheet, nullptr);
    // A popup's opened turns true only when its enter transition has ended; grabbing earlier could
    // catch half-faded colours.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->property("opened").toBool(); }, 5000)) << "the tip never came";
    testsupport::settle();
    QQuickItem* checkbox = findItem(window->contentItem(), QStringLiteral("dontShowAgain"));
    QQuickItem* label = findItem(window->contentItem(), QStringLiteral("dontShowLabel"));
    ASSERT_TRUE(checkbox && label);
    auto* box = checkbox->property("indicator").value<QQuickItem*>();
    ASSERT_NE(box, nullptr);
    auto* face = sheet->property("background").value<QQuickItem*>();
    ASSERT_NE(face, nullptr);
    const bool dark = GetParam() == ThemeMode::dark;

    // The unticked round must come first: the one click in the second round turns the box on, and
    // the model is asked to confirm that the click arrived.
    for (const bool ticked : {false, true}) {
        SCOPED_TRACE(ticked ? "ticked" : "not ticked");
        if (ticked) {
            testsupport::click(*window, sceneRect(box).center());
            testsupport::settle();
            EXPECT_TRUE(scene.tip()->dontShowAgain());
        }
        const QImage image = window->grabWindow();
        EXPECT_TRUE(image.save(artifactsDir() + QStringLiteral("/launch-sheet-tip-%1-%2.png")
                                                    .arg(ticked ? QStringLiteral("ticked") : QStringLiteral("unticked"),
                                                         dark ? QStringLiteral("dark") : QStringLiteral("light"))));
        // The face's colour is read from the drawn pixels, not from the theme, so the contrasts
        // below are measured against what is on screen.
        const QColor faceColour = testsupport::commonestColour(image, sceneRect(face));
        EXPECT_EQ(faceColour.lightness() < 128, dark) << faceColour.name().toStdString();
        EXPECT_GE(strongestContrast(image, sceneRect(box), faceColour), 3.0);
        // An empty problem text alone would not show that the label was examined, so judged must
        // have turned true as well.
        bool judged = false;
        const QString problem = testsupport::textContrastProblem(image, label, sceneRect(face), &judged);
        EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
        EXPECT_TRUE(judged);
        // The rest of the sheet's words as well: its message, its steps and its buttons.
        int sheetTexts = 0;
        const QStringList sheetProblems = testsupport::lowContrastTexts(
            image, sheet->property("contentItem").value<QQuickItem*>(), sceneRect(face), &sheetTexts);
        EXPECT_TRUE(sheetProblems.isEmpty()) << sheetProblems.join(QLatin1Char('\n')).toStdString();
        // Guards against a pass in which hardly any text was found and so no problem either.
        EXPECT_GT(sheetTexts, 3);
    }
}

// The sheet opens with its primary button holding the keyboard focus: Return works it at once, with no
// Tab before it.
TEST_P(TipCheckboxRenderTest, ReturnWorksThePrimaryButtonAsTheSheetOpens) {
    preferences.setBool(QString(AppScene::kHasSeenBannerKey), true); // the tip comes first
    int openedSettings = 0;
    AppScene scene(preferences, systemInfo, installed, [&] { ++openedSettings; });
    // The dashboard under the sheet, as the application shows it: its view takes Return for buttons.
    platform::MemoryPreferences dashboardPreferences;
    DashboardModel dashboard(dashboardPreferences, {});
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Brenmoralix/frame/DashboardWindow.qml")));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{QStringLiteral("scene"), QVariant::fromValue(&scene)},
                                               {QStringLiteral("dashboardModel"), QVariant::fromValue(&dashboard)}})));
    ASSERT_NE(window, nullptr) << component.errorString().toStdString();
    window->show();
    // An item has active focus only while its window is active, and activation arrives
    // asynchronously, hence the second wait below.
    window->requestActivate();
    QObject* sheet = window->findChild<QObject*>(QStringLiteral("launchSheet"));
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->property("opened").toBool(); }, 5000)) << "the tip never came";
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isActive(); }, 5000));
    testsupport::settle();
    QQuickItem* primary = findItem(window->contentItem(), QStringLiteral("openSettingsButton"));
    ASSERT_NE(primary, nullptr);
    // Checked before the key press, so that a lost focus can be told from a button that ignores
    // Return.
    EXPECT_TRUE(primary->hasActiveFocus());
    testsupport::keyClick(*window, Qt::Key_Return);
    testsupport::settle();
    // Exactly one: a second count would mean that the key press was acted on twice.
    EXPECT_EQ(openedSettings, 1);
}

INSTANTIATE_TEST_SUITE_P(Themes, TipCheckboxRenderTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return info.param == ThemeMode::dark ? "Dark" : "Light"; });

} // namespace
