#include "Brenmoralix/frame/LogoMark.h"
#include "Brenmoralix/frame/MenuBarPanelModel.h"
#include "Brenmoralix/frame/Theme.h"
#include "tests/app/QuickViewSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include <cmath>
#include <memory>
#include <set>

// The views' types, once for the whole program (every render test of it draws them).
Q_IMPORT_QML_PLUGIN(BrenmoralixPlugin)

namespace {

using testsupport::accessibilityProblems;
using testsupport::artifactsDir;
using testsupport::findItem;
using testsupport::sceneRect;
using testsupport::settle;

class PanelRenderTest : public ::testing::TestWithParam<ThemeMode> {
protected:
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void SetUp() override {
        KXTheme::instance().setThemeMode(GetParam());
        MenuBarPanelModel::Inputs inputs;
        inputs.percentage = 72.6;
        inputs.isCharging = true;
        inputs.isAppleRecommendedModeEnabled = true;
        inputs.chargeLimit = 80;
        inputs.timeToLimit = 42;
        inputs.thermalState = QStringLiteral("Fair");
        inputs.powerSource = QStringLiteral("AC");
        inputs.acWatts = 61.4;
        inputs.degradationRatePerMonth = -0.4;
        inputs.cycleCount = 312;
        model.setInputs(inputs);

        QQmlComponent component(&engine);
        component.loadUrl(QUrl(QStringLiteral("qrc:/Brenmoralix/frame/MenuBarPanelWindow.qml")));
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        window.reset(qobject_cast<QQuickWindow*>(
            component.createWithInitialProperties({{QStringLiteral("panelModel"), QVariant::fromValue(&model)}})));
        ASSERT_NE(window, nullptr) << component.errorString().toStdString();
        window->show(); // the animations run with the window's frames
    }

    void TearDown() override { KXTheme::instance().setThemeMode(ThemeMode::automatic); }

    void save(const char* what) {
        settle();
        const QImage image = window->grabWindow();
        ASSERT_FALSE(image.isNull());
        const QString theme = GetParam() == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
        EXPECT_TRUE(image.save(artifactsDir() + QStringLiteral("/%1-%2.png").arg(QLatin1String(what), theme)));
    }

    QQuickItem* find(const char* name) {
        QQuickItem* item = findItem(window->contentItem(), QString::fromLatin1(name));
        EXPECT_NE(item, nullptr) << name;
        return item;
    }

    QQmlEngine engine;
    MenuBarPanelModel model;
    std::unique_ptr<QQuickWindow> window;
};

TEST_P(PanelRenderTest, LaysOutTheMainElementsAndSavesAnImage) {
    save("menubar-panel");
    EXPECT_EQ(window->width(), 400);

    const char* column[] = {"menuBarHeader",  "batteryRing",       "timeLabel",    "metricGrid",
                            "limitSliderRow", "quickChargeButton", "menuBarFooter"};
    qreal lastBottom = 0;
    for (const char* part : column) {
        QQuickItem* item = find(part);
        ASSERT_NE(item, nullptr);
        const QRectF rect = sceneRect(item);
        EXPECT_TRUE(item->isVisible()) << part;
        EXPECT_GT(rect.width(), 0) << part;
        EXPECT_GT(rect.height(), 0) << part;
        EXPECT_GE(rect.left(), 0) << part;
        EXPECT_LE(rect.right(), 400) << part;
        EXPECT_GE(rect.top(), lastBottom - 0.5) << part << " overlaps the part above";
        lastBottom = rect.bottom();
    }
    EXPECT_LE(lastBottom, window->height());

    QQuickItem* ring = find("batteryRing");
    EXPECT_EQ(ring->width(), 120);
    EXPECT_NEAR(sceneRect(ring).center().x(), 200, 1);
    EXPECT_EQ(find("ringPercent")->property("text").toString(), "72%");
    EXPECT_EQ(find("ringState")->property("text").toString(), "Charging");
    EXPECT_EQ(find("timeLabel")->property("text").toString(), "42m to limit");
    EXPECT_EQ(find("limitLabel")->property("text").toString(), "80%");
    EXPECT_TRUE(find("healthyBadge")->isVisible());

    // Four tiles, two per row, equal widths.
    QRectF tiles[4];
    for (int i = 0; i < 4; ++i) {
        const QByteArray tileName = "metricTile" + QByteArray::number(i);
        QQuickItem* tile = find(tileName.constData());
        ASSERT_NE(tile, nullptr);
        tiles[i] = sceneRect(tile);
    }
    EXPECT_NEAR(tiles[0].top(), tiles[1].top(), 0.5);
    EXPECT_NEAR(tiles[2].top(), tiles[3].top(), 0.5);
    EXPECT_GT(tiles[2].top(), tiles[0].bottom());
    EXPECT_LT(tiles[0].right(), tiles[1].left());
    EXPECT_NEAR(tiles[0].width(), tiles[1].width(), 1);

    QQuickItem* slider = find("limitSlider");
    EXPECT_EQ(slider->property("from").toDouble(), 50);
    EXPECT_EQ(slider->property("to").toDouble(), 100);
    EXPECT_EQ(slider->property("value").toDouble(), 80);
    // A tick mark for each whole percent it lands on.
    QQuickItem* ticks = findItem(slider, QStringLiteral("sliderTicks"));
    ASSERT_NE(ticks, nullptr);
    EXPECT_EQ(ticks->property("count").toInt(), 51);
}

// While the battery charges, the header's logo fades in a few steps and back. Each step is shown on
// the logo's own surface, over the panel's colour, and the panel draws no frame for it; while the
// toast passes over the logo, the steps change the logo's own opacity, drawn with the panel.
TEST_P(PanelRenderTest, TheLogoPulsesInAFewStepsWhileChargingAndStandsStillOtherwise) {
    auto* logo = qobject_cast<LogoMark*>(find("headerLogo"));
    ASSERT_NE(logo, nullptr);
    settle();
    std::set<long> opacities; // in hundredths
    bool alwaysOnItsOwnSurface = true;
    QObject::connect(logo, &LogoMark::pulseOpacityChanged, [&] {
        opacities.insert(std::lround(logo->pulseOpacity() * 100));
        alwaysOnItsOwnSurface = alwaysOnItsOwnSurface && logo->pulsesOnItsOwnSurface() && logo->opacity() == 1.0;
    });
    int frames = 0;
    QObject::connect(window.get(), &QQuickWindow::frameSwapped, [&] { ++frames; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return opacities.count(45) == 1 && opacities.count(100) == 1; }, 10000))
        << "fades to its faintest step and back";
    EXPECT_EQ(opacities, (std::set<long>{45, 63, 82, 100})) << "a few steps, never the frames between them";
    EXPECT_TRUE(alwaysOnItsOwnSurface);
    EXPECT_EQ(frames, 0) << "the panel drew frames for the pulse";

    model.toast()->show({QUuid::createUuid(), ToastType::info, QStringLiteral("Limit set"), QStringLiteral("80 %")});
    std::set<long> itemOpacities;
    QObject::connect(logo, &QQuickItem::opacityChanged,
                     [&] { itemOpacities.insert(std::lround(logo->opacity() * 100)); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return itemOpacities.count(45) == 1; }, 10000))
        << "under the toast, the logo's own opacity steps";
    EXPECT_FALSE(logo->pulsesOnItsOwnSurface());

    MenuBarPanelModel::Inputs inputs = model.inputs();
    inputs.isCharging = false;
    model.setInputs(inputs);
    EXPECT_EQ(logo->opacity(), 1.0);
    EXPECT_EQ(logo->pulseOpacity(), 1.0);
    EXPECT_FALSE(logo->pulsesOnItsOwnSurface());
}

TEST_P(PanelRenderTest, TheRingStepsToTheNextWholePercentAndSpringsOverALargerChange) {
    settle();
    QQuickItem* fill = find("ringFill");
    ASSERT_NE(fill, nullptr);
    const auto fillEnd = [](double percent) { return 0.1 + 0.8 * percent / 100; };
    EXPECT_DOUBLE_EQ(fill->property("to").toDouble(), fillEnd(72)) << "the whole percent the label shows";

    MenuBarPanelModel::Inputs inputs = model.inputs();
    inputs.percentage = 72.9; // a reading within the same percent
    model.setInputs(inputs);
    EXPECT_DOUBLE_EQ(fill->property("to").toDouble(), fillEnd(72));
    inputs.percentage = 73.2; // the next percent, as charging brings it
    model.setInputs(inputs);
    EXPECT_DOUBLE_EQ(fill->property("to").toDouble(), fillEnd(73)) << "steps there at once";

    inputs.percentage = 95;
    model.setInputs(inputs);
    EXPECT_LT(fill->property("to").toDouble(), fillEnd(95)) << "springs towards a distant value";
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(fill->property("to").toDouble() - fillEnd(95)) < 1e-9; }, 10000))
        << "and settles on it";
}

TEST_P(PanelRenderTest, FollowsTheModel) {
    MenuBarPanelModel::Inputs inputs = model.inputs();
    inputs.isCharging = false;
    inputs.isAppleRecommendedModeEnabled = false;
    inputs.timeToEmpty = 135;
    inputs.chargeLimit = 90;
    model.setInputs(inputs);
    EXPECT_EQ(find("timeLabel")->property("text").toString(), "2h 15m remaining");
    EXPECT_EQ(find("ringState")->property("text").toString(), "Idle");
    EXPECT_FALSE(find("healthyBadge")->isVisible());
    EXPECT_EQ(find("limitSlider")->property("value").toDouble(), 90);
}

TEST_P(PanelRenderTest, QuickChargeAndFooterFollowTheModel) {
    EXPECT_EQ(find("quickChargeTitle")->property("text").toString(), "Quick Charge to 100%");
    EXPECT_EQ(find("quickChargeSymbol")->property("name").toString(), "bolt.fill");
    MenuBarPanelModel::Inputs inputs = model.inputs();
    inputs.isTemporaryOverrideEnabled = true;
    model.setInputs(inputs);
    // The tint fades to its new colour, in the deeper shade that carries white words.
    const KXTheme& theme = KXTheme::instance();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return find("quickChargeBackground")->property("color").value<QColor>() ==
                   theme.prominentFill(theme.orange());
        },
        5000));
    EXPECT_EQ(find("quickChargeTitle")->property("text").toString(), "Stop Quick Charge");
    EXPECT_EQ(find("quickChargeSymbol")->property("name").toString(), "bolt.slash.fill");
    save("menubar-panel-quick-charge");

    // The current appearance is the highlighted switcher button; pressing another stores it.
    const QString current = GetParam() == ThemeMode::dark ? "footerAppearance-moon" : "footerAppearance-sun.max";
    EXPECT_TRUE(findItem(window->contentItem(), current)->property("current").toBool());
    QQuickItem* automatic = find("footerAppearance-circle.lefthalf.filled");
    EXPECT_FALSE(automatic->property("current").toBool());
    testsupport::click(*window, automatic->mapToScene(QPointF(automatic->width() / 2, automatic->height() / 2)));
    EXPECT_EQ(KXTheme::instance().themeMode(), ThemeMode::automatic);
}

TEST_P(PanelRenderTest, TheGearMenuIsMadeWhenItIsFirstAskedForAndItsItemsWork) {
    settle();
    QQuickItem* gear = find("footerGear");
    ASSERT_NE(gear, nullptr);
    EXPECT_EQ(gear->property("gearMenu").value<QObject*>(), nullptr) << "built before anyone asked for it";
    const auto openMenu = [&] {
        testsupport::click(*window, gear->mapToScene(QPointF(gear->width() / 2, gear->height() / 2)));
        settle();
    };
    openMenu();
    QQuickItem* settings = findItem(window->contentItem(), QStringLiteral("dashboardSettings"));
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->isVisible());
    ASSERT_NE(findItem(window->contentItem(), QStringLiteral("threshold-80")), nullptr);

    int dashboards = 0;
    QObject::connect(&model, &MenuBarPanelModel::dashboardRequested, [&dashboards] { ++dashboards; });
    QMetaObject::invokeMethod(settings, "triggered");
    EXPECT_EQ(dashboards, 1);
    // Asked for again, the same menu opens.
    openMenu();
    EXPECT_EQ(findItem(window->contentItem(), QStringLiteral("dashboardSettings")), settings);
}

// The menu's component, with the control style it brings, loads in the background once the panel
// has been shown a moment; the menu itself waits for the first click.
TEST_P(PanelRenderTest, TheGearMenusComponentLoadsInTheBackgroundOnceThePanelHasShownAMoment) {
    QQuickItem* gear = find("footerGear");
    ASSERT_NE(gear, nullptr);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const auto* component = gear->property("gearMenuComponent").value<QQmlComponent*>();
            return component && component->isReady();
        },
        10000));
    EXPECT_EQ(gear->property("gearMenu").value<QObject*>(), nullptr);
    testsupport::click(*window, gear->mapToScene(QPointF(gear->width() / 2, gear->height() / 2)));
    EXPECT_NE(gear->property("gearMenu").value<QObject*>(), nullptr);
    EXPECT_NE(findItem(window->contentItem(), QStringLiteral("dashboardSettings")), nullptr);
}

TEST_P(PanelRenderTest, AToastSlidesInAtTheTop) {
    EXPECT_EQ(findItem(window->contentItem(), QStringLiteral("toastCard")), nullptr)
        << "the toast is built with its first message, not for the panel's first frame";
    model.toast()->show({QUuid::createUuid(), ToastType::warning, QStringLiteral("Charging paused"),
                         QStringLiteral("The battery is warm; charging resumes when it cools.")});
    QQuickItem* card = find("toastCard");
    ASSERT_NE(card, nullptr);
    EXPECT_LT(card->opacity(), 1) << "the first toast slides in as later ones do";
    EXPECT_TRUE(QTest::qWaitFor([&] { return sceneRect(card).top() == 8 && card->opacity() == 1; }, 5000));
    save("menubar-panel-toast");
    EXPECT_TRUE(card->isVisible());
    EXPECT_NEAR(sceneRect(card).top(), 8, 0.5);
    EXPECT_NEAR(sceneRect(card).left(), 12, 0.5);
    EXPECT_NEAR(sceneRect(card).right(), 388, 0.5);
    EXPECT_EQ(find("toastTitle")->property("text").toString(), "Charging paused");
    EXPECT_EQ(find("toastSymbol")->property("color").value<QColor>(), QColor(255, 149, 0));
}

TEST_P(PanelRenderTest, TheConflictCardAsksOverTheDimmedColumnAndATapBesideItCancels) {
    int cancelled = 0;
    int confirmed = 0;
    PendingConflict pending;
    pending.rule = {QStringLiteral("Storage Mode"),
                    QStringLiteral("Sailing Mode"),
                    QStringLiteral("bolt.slash.fill"),
                    QStringLiteral("Sailing Mode stops, and the battery settles at 50% for long-term storage."),
                    KXTheme::instance().orange(),
                    QStringLiteral("Switch to Storage")};
    pending.onConfirm = [&] { ++confirmed; };
    pending.onCancel = [&] { ++cancelled; };
    EXPECT_EQ(findItem(window->contentItem(), QStringLiteral("conflictSheet")), nullptr)
        << "the card is built when a question comes, not for the panel's first frame";
    model.conflict()->ask(pending);
    QQuickItem* sheet = find("conflictSheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(sceneRect(sheet).bottom() - window->height()) < 0.5; }, 5000));
    save("menubar-panel-conflict");
    EXPECT_TRUE(find("conflictDim")->isVisible());
    EXPECT_EQ(find("conflictTitle")->property("text").toString(), "Enable Storage Mode?");
    EXPECT_NEAR(sceneRect(sheet).width(), 400, 0.5);
    EXPECT_TRUE(find("conflictConfirm")->hasActiveFocus()) << "keyboard users land on the card";
    EXPECT_TRUE(accessibilityProblems(*window).isEmpty()) << accessibilityProblems(*window).join('\n').toStdString();

    testsupport::click(*window, QPointF(200, 40));
    EXPECT_FALSE(model.conflict()->isShown());
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(confirmed, 0);
    // Gone, the card is taken down; the next question builds it again.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return findItem(window->contentItem(), QStringLiteral("conflictSheet")) == nullptr; }, 5000));

    // From the keyboard: the card takes the focus, Space presses its confirm button, Escape cancels.
    model.conflict()->ask(pending);
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QKeyEvent spaceUp(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QGuiApplication::sendEvent(window.get(), &space);
    QGuiApplication::sendEvent(window.get(), &spaceUp);
    EXPECT_EQ(confirmed, 1);
    model.conflict()->ask(pending);
    int closes = 0;
    QObject::connect(&model, &MenuBarPanelModel::closeRequested, [&closes] { ++closes; });
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QGuiApplication::sendEvent(window.get(), &escape);
    EXPECT_FALSE(model.conflict()->isShown());
    EXPECT_EQ(cancelled, 2);
    EXPECT_EQ(confirmed, 1);
    EXPECT_EQ(closes, 0) << "the Escape that cancelled the question also closed the panel";
}

// Escape closes the panel, as a menu-bar panel closes.
TEST_P(PanelRenderTest, EscapeAsksToCloseThePanel) {
    settle();
    int closes = 0;
    QObject::connect(&model, &MenuBarPanelModel::closeRequested, [&closes] { ++closes; });
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QGuiApplication::sendEvent(window.get(), &escape);
    EXPECT_EQ(closes, 1);
}

TEST_P(PanelRenderTest, EveryControlHasANameAndIsReachableByTab) {
    const QStringList problems = accessibilityProblems(*window);
    EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
}

// Without any reading the ring and the header make nothing up.
TEST_P(PanelRenderTest, WithoutAReadingTheRingSaysSoAndNothingIsCalledHealthy) {
    MenuBarPanelModel::Inputs inputs = model.inputs();
    inputs.hasReading = false;
    model.setInputs(inputs);
    settle();
    EXPECT_EQ(find("ringPercent")->property("text").toString(), "\u2014");
    EXPECT_EQ(find("ringState")->property("text").toString(), "No reading");
    EXPECT_EQ(find("timeLabel")->property("text").toString(), "No battery reading");
    EXPECT_FALSE(find("healthyBadge")->isVisible());
    EXPECT_DOUBLE_EQ(find("ringFill")->property("to").toDouble(), 0.1);
    save("menubar-panel-no-reading");
}

// A value coloured from a theme role takes the other theme's colour as soon as the theme switches.
TEST_P(PanelRenderTest, RoleColouredValuesFollowAThemeSwitch) {
    settle();
    KXTheme& theme = KXTheme::instance();
    theme.setThemeMode(GetParam() == ThemeMode::dark ? ThemeMode::light : ThemeMode::dark);
    const QVariantList tiles = model.tiles();
    ASSERT_FALSE(tiles.isEmpty());
    for (int i = 0; i < tiles.size(); ++i) {
        const QString role = tiles[i].toMap().value(QStringLiteral("colorRole")).toString();
        QQuickItem* value =
            findItem(find(QByteArray("metricTile" + QByteArray::number(i)).constData()), QStringLiteral("tileValue"));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->property("color").value<QColor>().rgba(), theme.textColor(role).rgba())
            << "tile " << i << ", role " << role.toStdString();
    }
}

// The coloured figures of the tiles, the limit, the badge and the footer's link are words too: each
// reads at 4.5:1 on what it is drawn on, in both themes.
TEST_P(PanelRenderTest, EveryWordReadsAtAALevel) {
    settle();
    const QImage image = window->grabWindow();
    ASSERT_FALSE(image.isNull());
    int judged = 0;
    const QStringList problems =
        testsupport::lowContrastTexts(image, window->contentItem(), sceneRect(window->contentItem()), &judged);
    EXPECT_GE(judged, 12) << "the panel's words were not found";
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
}

TEST_P(PanelRenderTest, EveryControlTabReachesShowsItsFocusRing) {
    settle();
    const QStringList missing = testsupport::controlsWithoutFocusRing(*window);
    EXPECT_TRUE(missing.isEmpty()) << missing.join('\n').toStdString();
}

// The controls are drawn in the theme's colours, not the style's light greys: on the dark card the
// slider's track and handle are dark, and the switch that is on is filled with the accent. Checked
// on the drawn pixels, where a palette that does not reach the controls shows.
TEST_P(PanelRenderTest, TheControlsAreDrawnInTheThemesColours) {
    settle();
    const QImage image = window->grabWindow();
    ASSERT_FALSE(image.isNull());
    const qreal ratio = image.devicePixelRatio();
    const auto pixel = [&](const QQuickItem* item, qreal fx, qreal fy) {
        const QPointF at = item->mapToScene(QPointF(item->width() * fx, item->height() * fy)) * ratio;
        return image.pixelColor(at.toPoint());
    };
    QQuickItem* slider = find("limitSlider");
    QQuickItem* switcher = find("appleRecommendedSwitch");
    ASSERT_TRUE(slider && switcher);
    auto* track = slider->property("background").value<QQuickItem*>();
    auto* handle = slider->property("handle").value<QQuickItem*>();
    auto* groove = switcher->property("indicator").value<QQuickItem*>();
    ASSERT_TRUE(track && handle && groove);

    const QColor trackColour = pixel(track, 0.95, 0.5); // the part above the limit, not filled
    const QColor handleColour = pixel(handle, 0.5, 0.5);
    const QColor card = image.pixelColor((sceneRect(slider).bottomLeft() + QPointF(4, 3)).toPoint() * ratio);
    const QColor switchFill = pixel(groove, 0.2, 0.5); // the switch is on: its handle is at the right
    const QColor accent = KXTheme::instance().accent();
    const bool dark = GetParam() == ThemeMode::dark;
    const auto describe = [](const QColor& c) { return c.name().toStdString(); };
    SCOPED_TRACE("track " + describe(trackColour) + ", handle " + describe(handleColour) + ", card " + describe(card) +
                 ", switch " + describe(switchFill));
    save("menubar-panel-controls");

    if (dark) {
        EXPECT_LT(card.lightness(), 80);
        EXPECT_LT(trackColour.lightness(), 110) << "a light track on the dark card";
        EXPECT_LT(handleColour.lightness(), 150) << "a light handle on the dark card";
    } else {
        EXPECT_GT(card.lightness(), 200);
        EXPECT_GT(trackColour.lightness(), 170);
        EXPECT_GT(handleColour.lightness(), 200);
    }
    EXPECT_NEAR(switchFill.hue(), accent.hue(), 8);
    EXPECT_NEAR(switchFill.saturation(), accent.saturation(), 40);
}

// The panel is made at start and first opened later, as the service's readings have come in
// meanwhile (the cycle count last, which brings the fourth tile). Its very first frame, drawn
// before the window has heard its size from the desktop, already lays the tiles out two by two
// across the panel's width.
TEST_P(PanelRenderTest, APanelOpenedForTheFirstTimeDrawsItsTilesAtItsWidth) {
    MenuBarPanelModel closedModel;
    MenuBarPanelModel::Inputs inputs = closedModel.inputs();
    inputs.hasReading = false;
    inputs.isServiceReachable = false;
    closedModel.setInputs(inputs);
    QQmlComponent component(&engine);
    component.loadUrl(QUrl(QStringLiteral("qrc:/Brenmoralix/frame/MenuBarPanelWindow.qml")));
    std::unique_ptr<QQuickWindow> closed(qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{QStringLiteral("panelModel"), QVariant::fromValue(&closedModel)}})));
    ASSERT_NE(closed, nullptr) << component.errorString().toStdString();
    settle();

    inputs.isServiceReachable = true;
    inputs.hasReading = true;
    inputs.percentage = 64;
    inputs.powerSource = QStringLiteral("AC");
    inputs.degradationRatePerMonth = -0.4;
    closedModel.setInputs(inputs);
    settle();
    inputs.cycleCount = 312;
    closedModel.setInputs(inputs);
    settle();

    closed->show();
    const QImage firstFrame = closed->grabWindow();
    ASSERT_FALSE(firstFrame.isNull());
    const QString theme = GetParam() == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
    EXPECT_TRUE(firstFrame.save(artifactsDir() + QStringLiteral("/menubar-panel-first-frame-%1.png").arg(theme)));
    QRectF tiles[4];
    for (int i = 0; i < 4; ++i) {
        QQuickItem* tile = findItem(closed->contentItem(), QStringLiteral("metricTile%1").arg(i));
        ASSERT_NE(tile, nullptr);
        EXPECT_TRUE(tile->isVisible()) << i;
        tiles[i] = sceneRect(tile);
    }
    const qreal margin = 16;
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(tiles[i].width(), (closed->width() - 2 * margin - 8) / 2, 1) << "tile " << i;
        for (int j = i + 1; j < 4; ++j)
            EXPECT_FALSE(tiles[i].intersects(tiles[j])) << "tiles " << i << " and " << j << " overlap";
    }
    EXPECT_NEAR(tiles[0].left(), margin, 0.5);
    EXPECT_NEAR(tiles[1].right(), closed->width() - margin, 0.5);
    EXPECT_NEAR(tiles[3].left(), tiles[1].left(), 0.5);
    EXPECT_GT(tiles[3].top(), tiles[1].bottom());
}

// Each tile places its own texts: the symbol and the label on the first line, the value under them
// and its line last, all inside the card's inset, none cut off or over another.
TEST_P(PanelRenderTest, EachTileStacksItsTextsInsideItsCard) {
    settle();
    for (int i = 0; i < 4; ++i) {
        QQuickItem* tile = find(QByteArray("metricTile" + QByteArray::number(i)).constData());
        ASSERT_NE(tile, nullptr);
        QList<QQuickItem*> texts;
        testsupport::collectTexts(tile, texts);
        ASSERT_EQ(texts.size(), 4) << "tile " << i; // symbol, label, value, line
        const QRectF inset = sceneRect(tile).adjusted(8, 8, -8, -8);
        for (QQuickItem* text : texts)
            EXPECT_TRUE(inset.contains(sceneRect(text)))
                << "tile " << i << ": " << text->property("text").toString().toStdString();
        EXPECT_NEAR(sceneRect(texts[0]).center().y(), sceneRect(texts[1]).center().y(), 0.5) << "tile " << i;
        EXPECT_GT(sceneRect(texts[1]).left(), sceneRect(texts[0]).right()) << "tile " << i;
        EXPECT_GT(sceneRect(texts[2]).top(), sceneRect(texts[1]).bottom()) << "tile " << i;
        EXPECT_GT(sceneRect(texts[3]).top(), sceneRect(texts[2]).bottom()) << "tile " << i;
        const QStringList problems = testsupport::textProblems(tile);
        EXPECT_TRUE(problems.isEmpty()) << "tile " << i << ": " << problems.join('\n').toStdString();
    }
}

// The software renderer walks every node of the window at each frame, whatever changed, and the
// panel draws frames while it shows (the charging logo's pulse steps): every node it does not need is
// paid for at each of them. The open panel with all four tiles stays within its budget; an item that
// draws nothing (a spacer, a pane around a card's own background, a layout of fixed parts) counts.
TEST_P(PanelRenderTest, TheOpenPanelIsDrawnFromFewNodes) {
    settle();
    ASSERT_TRUE(find("metricTile3")->isVisible());
    const testsupport::SceneSize size = testsupport::sceneSize(*window);
    RecordProperty("sceneGraphNodes", size.nodes);
    RecordProperty("visibleItems", size.visibleItems);
    EXPECT_GT(size.nodes, size.visibleItems);
    EXPECT_LE(size.nodes, 160);
    EXPECT_LE(size.visibleItems, 76);
}

INSTANTIATE_TEST_SUITE_P(Themes, PanelRenderTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return info.param == ThemeMode::dark ? "Dark" : "Light"; });

} // namespace
