/*
 * Checks an overlay that shows a picture in a child window placed over part of its owner window.
 * The tests find that child through the owner, compare its geometry and flags, and read pixels
 * back from the screen. They follow it through showing, moving, hiding and showing again, and
 * through the owner being destroyed first.
 */
#include "platform/layers/OverlaySurface.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <memory>

namespace {

using platform::layers::OverlaySurface;

QImage filled(const QColor& colour) {
    QImage picture(16, 16, QImage::Format_RGB32);
    picture.fill(colour);
    return picture;
}

// The window's one child window, the overlay's surface; none before the overlay is first used.
QWindow* surfaceOf(const QWindow& window) {
    // More than one child also gives null, so a second surface made by mistake would fail the
    // tests.
    const QList<QWindow*> children = window.findChildren<QWindow*>();
    return children.size() == 1 ? children.constFirst() : nullptr;
}

QColor shownAt(QWindow& surface, QPoint at) {
    // Reads the screen rather than the picture handed over, so it proves what is displayed. The
    // point is relative to the surface.
    return surface.screen()->grabWindow(surface.winId()).toImage().pixelColor(at);
}

TEST(OverlaySurface, ShowsEachPictureOverItsPlaceAndLetsInputThrough) {
    QWindow window;
    window.setGeometry(100, 100, 200, 120);
    window.show();
    window.requestActivate();
    // The window must hold the focus before the overlay appears, or the later focus check would
    // prove nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    OverlaySurface overlay(&window);
    EXPECT_EQ(surfaceOf(window), nullptr) << "an overlay never shown costs the window nothing";
    EXPECT_FALSE(overlay.isShown());

    overlay.setGeometry(QRect(16, 20, 16, 16));
    overlay.show(filled(Qt::red));
    QWindow* surface = surfaceOf(window);
    ASSERT_NE(surface, nullptr);
    EXPECT_TRUE(overlay.isShown());
    EXPECT_EQ(surface->geometry(), QRect(16, 20, 16, 16));
    EXPECT_TRUE(surface->flags().testFlag(Qt::WindowTransparentForInput));
    EXPECT_TRUE(surface->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(surface));
    EXPECT_EQ(shownAt(*surface, {8, 8}), QColor(Qt::red));
    EXPECT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == &window; }, 5000))
        << "the keys stay the window's";

    overlay.show(filled(Qt::blue));
    // There is deliberately no wait before this grab: show has to bring the new picture to the
    // screen before it returns.
    EXPECT_EQ(shownAt(*surface, {8, 8}), QColor(Qt::blue)) << "the new picture is shown at once";
    overlay.setGeometry(QRect(40, 20, 16, 16));
    EXPECT_EQ(surface->geometry(), QRect(40, 20, 16, 16));

    // Hiding keeps the child window, so the pointer taken earlier stays valid and the next show
    // uses the same surface.
    overlay.hide();
    EXPECT_FALSE(overlay.isShown());
    EXPECT_FALSE(surface->isVisible());
    overlay.show(filled(Qt::green));
    EXPECT_TRUE(surface->isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(surface));
    EXPECT_EQ(shownAt(*surface, {8, 8}), QColor(Qt::green));
}

TEST(OverlaySurface, AWindowThatGoesFirstTakesItsSurfaceWithIt) {
    auto window = std::make_unique<QWindow>();
    window->setGeometry(100, 100, 200, 120);
    window->show();
    OverlaySurface overlay(window.get());
    overlay.setGeometry(QRect(16, 20, 16, 16));
    overlay.show(filled(Qt::red));
    ASSERT_TRUE(overlay.isShown());

    // Destroying a QWindow deletes its children, the surface among them. The overlay lives on and
    // has to notice this, reporting no window and ignoring later calls to show.
    window.reset();
    EXPECT_FALSE(overlay.isShown());
    EXPECT_EQ(overlay.window(), nullptr);
    overlay.show(filled(Qt::blue)); // nowhere to show it
    EXPECT_FALSE(overlay.isShown());
}

} // namespace
