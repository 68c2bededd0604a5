/*
 * Renders the application's switches, slider, button and segmented picker in a real window, once
 * per colour scheme, and judges them by their properties and by the pixels of a grabbed image.
 * SetUp chooses the scheme, builds the window from the QML text and lets it settle; the tests then
 * look items up by `objectName`. The theme is one instance shared by the whole process, so
 * TearDown sets its mode back to automatic.
 */
#include "Brenmoralix/frame/Theme.h"
#include "tests/app/QuickViewSupport.h"

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

using testsupport::findItem;
using testsupport::sceneRect;
using testsupport::settle;

// The application's own controls, one of each, on a card as the pages place them.
constexpr const char* kControls = R"qml(
import QtQuick
import QtQuick.Layouts
import Brenmoralix
// The module's views, found by their folder.
import "qrc:/Brenmoralix/frame"
Window {
    width: 420; height: 260
    color: KXTheme.windowBackground
    property int buffer: 4
    Pod {
        anchors.fill: parent
        anchors.margins: 12
        ColumnLayout {
            anchors.fill: parent
            spacing: 12
            ThemeSwitch { objectName: "switchOn"; checked: true; Accessible.name: "On" }
            ThemeSwitch { objectName: "switchOff"; checked: false; Accessible.name: "Off" }
            ThemeSlider { objectName: "slider"; from: 50; to: 100; value: 80; tickCount: 6; Layout.fillWidth: true }
            ThemeButton { objectName: "button"; text: "Check for Updates" }
            SegmentedPicker {
                objectName: "picker"
                Layout.fillWidth: true
                choices: [{value: 2, label: "Tight (2%)"}, {value: 4, label: "Standard (4%)"},
                          {value: 8, label: "Relaxed (8%)"}, {value: 0, label: "Custom"}]
                current: buffer
                onChosen: (value) => buffer = value
            }
        }
    }
}
)qml";

class ThemeControlsRenderTest : public ::testing::TestWithParam<ThemeMode> {
protected:
    // The graphics API has to be chosen before the first QQuickWindow is constructed, hence once
    // for the suite. The software renderer needs no GPU for drawing or for grabWindow().
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void SetUp() override {
        // Set before the component is created, so that the controls are built in the scheme under
        // test rather than switched to it.
        KXTheme::instance().setThemeMode(GetParam());
        QQmlComponent component(&engine);
        // The document's text comes from `kControls`; the URL names it in error messages and is
        // the base for relative addresses.
        component.setData(kControls, QUrl(QStringLiteral("qrc:/theme-controls-test.qml")));
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        window.reset(qobject_cast<QQuickWindow*>(component.create()));
        ASSERT_NE(window, nullptr) << component.errorString().toStdString();
        window->show();
        settle();
    }
    void TearDown() override { KXTheme::instance().setThemeMode(ThemeMode::automatic); }

    // Reports a missing item with EXPECT because gtest's ASSERT macros work just in functions
    // returning void; the caller still receives the null pointer.
    QQuickItem* find(const char* name) {
        QQuickItem* item = findItem(window->contentItem(), QString::fromLatin1(name));
        EXPECT_NE(item, nullptr) << name;
        return item;
    }
    // Takes `fx` and `fy` as fractions of the item's size, so (0.5, 0.15) is centred and near the
    // top. The grabbed image is in device pixels: at a ratio of 2, scene point (100, 40) is read
    // at pixel (200, 80).
    QColor pixelAt(const QImage& image, const QQuickItem* item, qreal fx, qreal fy) {
        const QPointF at =
            item->mapToScene(QPointF(item->width() * fx, item->height() * fy)) * image.devicePixelRatio();
        return image.pixelColor(at.toPoint());
    }

    // Declared ahead of the window, so that the window is destroyed first and its QML objects
    // never outlive their engine.
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
};

// Rounded as the desktop's own controls are: pill-shaped switch tracks, round knobs, rounded
// button faces; the slider draws the tick marks it is asked for.
TEST_P(ThemeControlsRenderTest, TheControlsAreRounded) {
    auto* track = find("switchOn")->property("indicator").value<QQuickItem*>();
    ASSERT_NE(track, nullptr);
    EXPECT_DOUBLE_EQ(track->property("radius").toDouble(), track->height() / 2);
    QQuickItem* knob = findItem(track, QStringLiteral("switchKnob"));
    ASSERT_NE(knob, nullptr);
    EXPECT_DOUBLE_EQ(knob->property("radius").toDouble(), knob->width() / 2);
    // Both rectangles are in scene coordinates; the knob's own x, relative to its parent, could
    // not be compared with the track's.
    EXPECT_GT(sceneRect(knob).center().x(), sceneRect(track).center().x()) << "an on switch has its knob at the right";

    auto* handle = find("slider")->property("handle").value<QQuickItem*>();
    ASSERT_NE(handle, nullptr);
    EXPECT_DOUBLE_EQ(handle->property("radius").toDouble(), handle->width() / 2);
    QQuickItem* ticks = findItem(find("slider"), QStringLiteral("sliderTicks"));
    ASSERT_NE(ticks, nullptr);
    EXPECT_EQ(ticks->property("count").toInt(), 6);
    // Each mark is drawn where the slider lands, and nothing between two marks.
    const QImage image = window->grabWindow();
    // Reads the image halfway down the tick row, at an x given in that row's own coordinates.
    const auto lightnessAt = [&](qreal x) {
        const QPointF at = ticks->mapToScene(QPointF(x, ticks->height() / 2)) * image.devicePixelRatio();
        return image.pixelColor(at.toPoint()).lightness();
    };
    // Six marks leave five gaps, and the last mark starts one pixel before the right edge. A row
    // 301 wide gives a spacing of 60, with marks at 0, 60 and so on up to 300.
    const qreal spacing = (ticks->width() - 1) / 5;
    // The bare background between the first two marks is the reference. Later readings are
    // compared by absolute difference, so marks may be lighter or darker than it, as either scheme
    // needs.
    const int between = lightnessAt(spacing / 2);
    for (int i = 0; i < 6; ++i) {
        int strongest = 0; // a mark may fall on either pixel around its place
        for (const qreal dx : {-0.5, 0.5, 1.5})
            strongest = std::max(strongest, std::abs(lightnessAt(i * spacing + dx) - between));
        EXPECT_GT(strongest, 20) << "mark " << i;
        // No gap follows the sixth mark. The midpoint of the first gap is the reference itself, so
        // it trivially agrees.
        if (i < 5) {
            EXPECT_LE(std::abs(lightnessAt((i + 0.5) * spacing) - between), 2)
                << "between marks " << i << " and " << i + 1;
        }
    }

    auto* face = find("button")->property("background").value<QQuickItem*>();
    ASSERT_NE(face, nullptr);
    EXPECT_GE(face->property("radius").toDouble(), 5);
}

// The chosen segment stands out from its track in both schemes (at 1.5:1 at least, the light
// scheme's white raised segment on its grey track being 1.7:1) while every segment's words read at
// 4.5:1, every segment is as wide as the others, and a click moves the choice through the caller.
TEST_P(ThemeControlsRenderTest, TheSegmentedPickerShowsItsChoiceInEqualSegments) {
    QQuickItem* picker = find("picker");
    QQuickItem* chosen = find("segment-4");
    QQuickItem* other = find("segment-8");
    ASSERT_TRUE(picker && chosen && other);
    // The names carry each choice's value, not its position: "segment-0" is the "Custom" choice,
    // last in the list.
    for (const char* name : {"segment-2", "segment-4", "segment-8", "segment-0"})
        EXPECT_NEAR(find(name)->width(), chosen->width(), 0.5) << name;

    const QImage image = window->grabWindow();
    // Above the words, which may reach a segment's ends.
    const QColor chosenFace = pixelAt(image, chosen, 0.5, 0.15);
    const QColor otherFace = pixelAt(image, other, 0.5, 0.15);
    EXPECT_GE(KXTheme::contrastRatio(chosenFace, otherFace), 1.5)
        << chosenFace.name().toStdString() << " against " << otherFace.name().toStdString();
    // Counts the texts that were examined. Without the check for 4, one per choice, an empty list
    // of unreadable texts could also mean that none were found.
    int judged = 0;
    const QStringList unreadable = testsupport::lowContrastControlTexts(image, picker, sceneRect(picker), &judged);
    EXPECT_TRUE(unreadable.isEmpty()) << unreadable.join('\n').toStdString();
    EXPECT_EQ(judged, 4);

    // The choice travels through the window: the picker's `onChosen` writes `buffer`, and
    // `current: buffer` carries it back to the picker. Looking at both `buffer` and the segments'
    // flags covers the whole round trip.
    testsupport::click(*window, sceneRect(other).center());
    EXPECT_EQ(window->property("buffer").toInt(), 8);
    EXPECT_TRUE(other->property("current").toBool());
    EXPECT_FALSE(chosen->property("current").toBool());
}

TEST_P(ThemeControlsRenderTest, EachControlShowsItsFocusRingOnlyWhileTabbedTo) {
    for (const char* name : {"switchOn", "slider", "button"}) {
        QQuickItem* ring = findItem(find(name), QStringLiteral("focusRing"));
        ASSERT_NE(ring, nullptr) << name;
        EXPECT_FALSE(ring->isVisible()) << name;
    }
    const QStringList missing = testsupport::controlsWithoutFocusRing(*window);
    EXPECT_TRUE(missing.isEmpty()) << missing.join('\n').toStdString();
    // Focus from a click draws no ring.
    QQuickItem* button = find("button");
    // The focus reason is what matters here: the button does gain active focus, but by mouse, and
    // the ring is meant for keyboard focus.
    button->forceActiveFocus(Qt::MouseFocusReason);
    EXPECT_FALSE(findItem(button, QStringLiteral("focusRing"))->isVisible());
}

// The generator names the runs "Light" and "Dark" instead of by index. The automatic mode is not
// listed because it resolves to one of these two.
INSTANTIATE_TEST_SUITE_P(Themes, ThemeControlsRenderTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return info.param == ThemeMode::dark ? "Dark" : "Light"; });

} // namespace
