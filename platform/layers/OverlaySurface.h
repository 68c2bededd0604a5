#pragma once

#include <QImage>
#include <QPointer>
#include <QRect>
#include <QWindow>

namespace platform::layers {

// A picture in a surface of its own over part of a window: changing the picture sends only the
// surface's few pixels to the display and redraws nothing of the window under it. It stands in for a
// layer that the window server composites and animates on its own, where the view would otherwise be
// drawn again for every step of a small animation.
//
// The surface is a native child of the window: it is drawn above everything the window draws there,
// so whoever shows it hides it while something of the window's own (a toast, a sheet) passes over
// that place. It takes no input and no focus; clicks and keys reach the window under it. It goes with
// its window when that window goes first.
class OverlaySurface {
public:
    explicit OverlaySurface(QWindow* window);
    ~OverlaySurface();
    OverlaySurface(const OverlaySurface&) = delete;
    OverlaySurface& operator=(const OverlaySurface&) = delete;

    QWindow* window() const { return window_; }

    // Where the surface sits, in the window's coordinates.
    void setGeometry(const QRect& rect);
    // Shows `picture` over the surface's place, from now on and whenever the display asks for it again.
    // The picture is drawn for the window's device pixel ratio and fills the surface.
    void show(const QImage& picture);
    void hide();
    bool isShown() const;

private:
    class Surface;
    // The surface, made on first use; null once the window has gone.
    Surface* ensureSurface();

    QPointer<QWindow> window_;
    QPointer<Surface> surface_;
};

} // namespace platform::layers
