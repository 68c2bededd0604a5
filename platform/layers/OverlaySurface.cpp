#include "platform/layers/OverlaySurface.h"

#include <QBackingStore>
#include <QExposeEvent>
#include <QFocusEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QWindow>

namespace platform::layers {

// The native child window and its backing store. Made on first use, so that an overlay that is never
// shown costs the window nothing.
class OverlaySurface::Surface final : public QWindow {
public:
    explicit Surface(QWindow* parent) : QWindow(parent), store_(this) {
        setSurfaceType(QSurface::RasterSurface);
        setFlags(Qt::FramelessWindowHint | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    }

    void present(const QImage& picture) {
        picture_ = picture;
        draw();
    }

protected:
    void exposeEvent(QExposeEvent*) override { draw(); }
    // The surface never keeps the focus: a platform that gives it to every window it shows (the
    // offscreen one does) hands it back to the window under it, whose keys they are.
    void focusInEvent(QFocusEvent*) override {
        if (QWindow* under = parent())
            under->requestActivate();
    }
    void resizeEvent(QResizeEvent* event) override { store_.resize(event->size()); }

private:
    void draw() {
        if (!isExposed() || picture_.isNull())
            return;
        const QRect area(QPoint(0, 0), size());
        if (store_.size() != area.size())
            store_.resize(area.size());
        store_.beginPaint(area);
        {
            QPainter painter(store_.paintDevice());
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.drawImage(area, picture_);
        }
        store_.endPaint();
        store_.flush(area);
    }

    QBackingStore store_;
    QImage picture_;
};

OverlaySurface::OverlaySurface(QWindow* window) : window_(window) {}

OverlaySurface::~OverlaySurface() {
    // A window that went first took its child with it.
    delete surface_.data();
}

void OverlaySurface::setGeometry(const QRect& rect) {
    if (!surface_ && window_)
        surface_ = new Surface(window_);
    if (surface_ && surface_->geometry() != rect)
        surface_->setGeometry(rect);
}

void OverlaySurface::show(const QImage& picture) {
    if (!surface_ && window_)
        surface_ = new Surface(window_);
    if (!surface_)
        return;
    surface_->present(picture);
    if (!surface_->isVisible())
        surface_->show();
}

void OverlaySurface::hide() {
    if (surface_)
        surface_->hide();
}

bool OverlaySurface::isShown() const {
    return surface_ && surface_->isVisible();
}

} // namespace platform::layers
