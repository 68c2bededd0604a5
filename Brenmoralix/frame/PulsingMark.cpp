#include "Brenmoralix/frame/PulsingMark.h"

#include <QPainter>
#include <QQuickWindow>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>

PulsingMark::PulsingMark(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

PulsingMark::~PulsingMark() = default;

void PulsingMark::paint(QPainter* painter) {
    drawMark(*painter, QSizeF(width(), height()));
}

void PulsingMark::setPulsing(bool pulsing) {
    if (pulsing_ == pulsing)
        return;
    pulsing_ = pulsing;
    follow();
    emit pulsingChanged();
}

void PulsingMark::setLow(double low) {
    if (low_ == low)
        return;
    low_ = low;
    pictures_.clear();
    emit lowChanged();
}

void PulsingMark::setPeriod(int period) {
    if (period_ == period)
        return;
    period_ = period;
    pictures_.clear();
    emit periodChanged();
}

void PulsingMark::setBackdrop(const QColor& backdrop) {
    if (backdrop_ == backdrop)
        return;
    backdrop_ = backdrop;
    showPulseStep(false);
    emit backdropChanged();
}

void PulsingMark::setCovered(bool covered) {
    if (covered_ == covered)
        return;
    covered_ = covered;
    showPulseStep(false);
    emit coveredChanged();
}

bool PulsingMark::pulsesOnItsOwnSurface() const {
    return surface_ && surface_->isShown();
}

void PulsingMark::markChanged() {
    update();
    pictures_.clear();
    if (pulsesOnItsOwnSurface())
        showPulseStep(false);
}

int PulsingMark::stepCount() const {
    return std::max(2, int(std::lround(double(period_) / kStepMilliseconds)));
}

double PulsingMark::stepOpacity(int step) const {
    // A triangle over the round: 1 at its start, `low` half way, 1 again at its end.
    const int count = stepCount();
    const double half = count / 2.0;
    const double depth = step <= half ? step / half : (count - step) / half;
    return 1.0 - (1.0 - low_) * depth;
}

void PulsingMark::follow() {
    QQuickWindow* const shownIn = window();
    const bool stepping = pulsing_ && isVisible() && shownIn && shownIn->isVisible();
    if (stepping != stepTimer_.isActive()) {
        step_ = 0;
        if (stepping) {
            stepTimer_.start(kStepMilliseconds, Qt::CoarseTimer, this);
            placeAtLastStep_ = placeForItsOwnSurface();
            movedSinceLastStep_ = false;
            windowFrames_ = connect(shownIn, &QQuickWindow::afterAnimating, this, &PulsingMark::windowDrewAFrame);
        } else {
            stepTimer_.stop();
            disconnect(windowFrames_);
        }
    }
    showPulseStep(false);
}

void PulsingMark::timerEvent(QTimerEvent* event) {
    if (event->timerId() != stepTimer_.timerId()) {
        QQuickPaintedItem::timerEvent(event);
        return;
    }
    step_ = (step_ + 1) % stepCount();
    showPulseStep(true);
}

void PulsingMark::itemChange(ItemChange change, const ItemChangeData& data) {
    QQuickPaintedItem::itemChange(change, data);
    if (change == ItemSceneChange && followedWindow_ != data.window) {
        disconnect(windowShown_);
        disconnect(windowFrames_);
        stepTimer_.stop(); // started again below, with the new window's frames
        followedWindow_ = data.window;
        if (followedWindow_)
            windowShown_ = connect(followedWindow_, &QWindow::visibleChanged, this, &PulsingMark::follow);
        if (surface_ && surface_->window() != data.window)
            surface_.reset();
    }
    if (change == ItemSceneChange || change == ItemVisibleHasChanged)
        follow();
}

bool PulsingMark::popupShows() const {
    // The window's popups (menus, dialogs, tool tips and their dimming) are drawn in its overlay
    // layer, a child of its content item, while they show.
    for (const QQuickItem* layer : window()->contentItem()->childItems()) {
        if (!layer->inherits("QQuickOverlay"))
            continue;
        const QList<QQuickItem*> shown = layer->childItems();
        if (std::any_of(shown.begin(), shown.end(), [](const QQuickItem* item) { return item->isVisible(); }))
            return true;
    }
    return false;
}

std::optional<QRect> PulsingMark::placeForItsOwnSurface() const {
    // An opaque backdrop only: the steps are drawn over it and stand for what lies under the mark.
    QQuickWindow* const shownIn = window();
    if (!backdrop_.isValid() || backdrop_.alpha() != 255 || covered_ || !shownIn || !shownIn->isVisible() ||
        !isVisible() || width() < 1 || height() < 1)
        return std::nullopt;
    const QRectF inScene = mapRectToScene(QRectF(0, 0, width(), height()));
    // Drawn larger or smaller, or turned, by an item above: the steps would not match it.
    if (std::abs(inScene.width() - width()) > 0.01 || std::abs(inScene.height() - height()) > 0.01)
        return std::nullopt;
    QRectF open(QPointF(0, 0), QSizeF(shownIn->size()));
    for (const QQuickItem* above = parentItem(); above; above = above->parentItem()) {
        if (above->opacity() < 1.0)
            return std::nullopt;
        if (above->clip())
            open = open.intersected(above->mapRectToScene(QRectF(0, 0, above->width(), above->height())));
    }
    const QRect place(inScene.topLeft().toPoint(), inScene.size().toSize());
    if (!open.toAlignedRect().contains(place) || popupShows())
        return std::nullopt;
    return place;
}

bool PulsingMark::outOfSight() const {
    const QQuickWindow* const shownIn = window();
    if (!shownIn || !isVisible())
        return true;
    QRectF open(QPointF(0, 0), QSizeF(shownIn->size()));
    for (const QQuickItem* above = parentItem(); above; above = above->parentItem())
        if (above->clip())
            open = open.intersected(above->mapRectToScene(QRectF(0, 0, above->width(), above->height())));
    return !open.intersects(mapRectToScene(QRectF(0, 0, width(), height())));
}

void PulsingMark::windowDrewAFrame() {
    const std::optional<QRect> place = placeForItsOwnSurface();
    if (place != placeAtLastStep_)
        movedSinceLastStep_ = true;
    if (pulsesOnItsOwnSurface() && place != surfacePlace_)
        showPulseStep(false);
}

void PulsingMark::showPulseStep(bool atStep) {
    const bool stepping = stepTimer_.isActive();
    const double stepOpacity = stepping ? this->stepOpacity(step_) : 1.0;
    const bool wasOnItsOwnSurface = pulsesOnItsOwnSurface();
    const std::optional<QRect> place = stepping ? placeForItsOwnSurface() : std::nullopt;
    // At a step, the surface shows once the place stood still since the last step; between steps, the
    // surface stays only where it already shows the mark.
    const bool onItsOwnSurface = place && (atStep ? place == placeAtLastStep_ && !movedSinceLastStep_
                                                  : wasOnItsOwnSurface && *place == surfacePlace_);
    if (atStep) {
        placeAtLastStep_ = place;
        movedSinceLastStep_ = false;
    }
    if (onItsOwnSurface) {
        QQuickWindow* const shownIn = window();
        if (!surface_ || surface_->window() != shownIn)
            surface_ = std::make_unique<platform::layers::OverlaySurface>(shownIn);
        surface_->setGeometry(*place);
        surfacePlace_ = *place;
        surface_->show(stepPicture(step_, place->size(), shownIn->devicePixelRatio()));
        // The mark under the surface stays drawn at full opacity, for the window's own grabs and for
        // when the surface goes.
        setOpacity(1.0);
    } else {
        if (surface_)
            surface_->hide();
        // Scrolled out of its list's view, the mark is not drawn: its steps would only have the
        // window draw frames that show nothing new.
        setOpacity(stepping && outOfSight() ? 1.0 : stepOpacity);
    }
    if (shownOpacity_ != stepOpacity || wasOnItsOwnSurface != pulsesOnItsOwnSurface()) {
        shownOpacity_ = stepOpacity;
        emit pulseOpacityChanged();
    }
}

const QImage& PulsingMark::stepPicture(int step, QSize size, qreal ratio) {
    if (picturesBackdrop_ != backdrop_ || picturesSize_ != size || picturesRatio_ != ratio ||
        int(pictures_.size()) != stepCount()) {
        pictures_.assign(std::size_t(stepCount()), QImage());
        picturesBackdrop_ = backdrop_;
        picturesSize_ = size;
        picturesRatio_ = ratio;
    }
    QImage& picture = pictures_[std::size_t(step)];
    if (picture.isNull()) {
        const QSize pixels = (QSizeF(size) * ratio).toSize();
        // Drawn on a clear picture first, as the item is drawn into its texture (text takes the same
        // smoothing as there), then laid over the backdrop at the step's opacity.
        QImage mark(pixels, QImage::Format_ARGB32_Premultiplied);
        mark.setDevicePixelRatio(ratio);
        mark.fill(Qt::transparent);
        {
            QPainter painter(&mark);
            drawMark(painter, QSizeF(size));
        }
        picture = QImage(pixels, QImage::Format_RGB32);
        picture.setDevicePixelRatio(ratio);
        picture.fill(backdrop_);
        QPainter painter(&picture);
        painter.setOpacity(stepOpacity(step));
        painter.drawImage(QPointF(0, 0), mark);
    }
    return picture;
}
