#include "Brenmoralix/frame/LogoMark.h"

#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>
#include <QTimerEvent>

#include <algorithm>

namespace {

QSvgRenderer& logoRenderer() {
    static QSvgRenderer renderer(QStringLiteral(":/Brenmoralix/frame/LogoIcon.svg"));
    return renderer;
}

void drawMark(QPainter& painter, const QSizeF& size) {
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(size.width(), size.height());
    logoRenderer().render(&painter, QRectF((size.width() - side) / 2, (size.height() - side) / 2, side, side));
}

// The pulse's opacities, one per step: down to the faintest and back.
constexpr std::array<qreal, 6> kPulseSteps{1.0, 0.82, 0.63, 0.45, 0.63, 0.82};
constexpr int kPulseStepMs = 200;

} // namespace

LogoMark::LogoMark(QQuickItem* parent) : QQuickPaintedItem(parent) {
    static_assert(kPulseSteps.size() == kPulseStepCount);
    setAntialiasing(true);
}

LogoMark::~LogoMark() = default;

void LogoMark::paint(QPainter* painter) {
    drawMark(*painter, QSizeF(width(), height()));
}

void LogoMark::setPulsing(bool pulsing) {
    if (pulsing_ == pulsing)
        return;
    pulsing_ = pulsing;
    pulseStep_ = 0;
    if (pulsing_)
        pulseTimer_.start(kPulseStepMs, this);
    else
        pulseTimer_.stop();
    showPulseStep();
    emit pulsingChanged();
}

void LogoMark::setBackdrop(const QColor& backdrop) {
    if (backdrop_ == backdrop)
        return;
    backdrop_ = backdrop;
    showPulseStep();
    emit backdropChanged();
}

void LogoMark::setCovered(bool covered) {
    if (covered_ == covered)
        return;
    covered_ = covered;
    showPulseStep();
    emit coveredChanged();
}

bool LogoMark::pulsesOnItsOwnSurface() const {
    return surface_ && surface_->isShown();
}

void LogoMark::timerEvent(QTimerEvent* event) {
    if (event->timerId() != pulseTimer_.timerId()) {
        QQuickPaintedItem::timerEvent(event);
        return;
    }
    pulseStep_ = (pulseStep_ + 1) % kPulseStepCount;
    showPulseStep();
}

void LogoMark::itemChange(ItemChange change, const ItemChangeData& data) {
    QQuickPaintedItem::itemChange(change, data);
    if (change == ItemSceneChange && surface_ && surface_->window() != data.window)
        surface_.reset();
    if (change == ItemSceneChange || change == ItemVisibleHasChanged)
        showPulseStep();
}

bool LogoMark::canUseItsOwnSurface() const {
    // An opaque backdrop only: the frames are drawn over it and stand for what lies under the mark.
    return backdrop_.isValid() && backdrop_.alpha() == 255 && !covered_ && window() && window()->isVisible() &&
           isVisible() && width() >= 1 && height() >= 1;
}

void LogoMark::showPulseStep() {
    const double stepOpacity = pulsing_ ? kPulseSteps[std::size_t(pulseStep_)] : 1.0;
    const bool wasOnItsOwnSurface = pulsesOnItsOwnSurface();
    if (pulsing_ && canUseItsOwnSurface()) {
        QQuickWindow* shownIn = window();
        if (!surface_ || surface_->window() != shownIn)
            surface_ = std::make_unique<platform::layers::OverlaySurface>(shownIn);
        // Rounded to whole points as the scene draws the item; the mark under the surface stays drawn
        // at full opacity, for the window's own grabs and for when the surface goes.
        const QRectF inScene = mapRectToScene(QRectF(0, 0, width(), height()));
        const QRect place(inScene.topLeft().toPoint(), inScene.size().toSize());
        surface_->setGeometry(place);
        surface_->show(pulseFrame(pulseStep_, place.size(), shownIn->devicePixelRatio()));
        setOpacity(1.0);
    } else {
        if (surface_)
            surface_->hide();
        setOpacity(stepOpacity);
    }
    if (shownOpacity_ != stepOpacity || wasOnItsOwnSurface != pulsesOnItsOwnSurface()) {
        shownOpacity_ = stepOpacity;
        emit pulseOpacityChanged();
    }
}

const QImage& LogoMark::pulseFrame(int step, QSize size, qreal ratio) {
    if (framesBackdrop_ != backdrop_ || framesSize_ != size || framesRatio_ != ratio) {
        frames_ = {};
        framesBackdrop_ = backdrop_;
        framesSize_ = size;
        framesRatio_ = ratio;
    }
    QImage& frame = frames_[std::size_t(step)];
    if (frame.isNull()) {
        frame = QImage((QSizeF(size) * ratio).toSize(), QImage::Format_RGB32);
        frame.setDevicePixelRatio(ratio);
        frame.fill(backdrop_);
        QPainter painter(&frame);
        painter.setOpacity(kPulseSteps[std::size_t(step)]);
        drawMark(painter, QSizeF(size));
    }
    return frame;
}
