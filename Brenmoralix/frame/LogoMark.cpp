#include "Brenmoralix/frame/LogoMark.h"

#include <QPainter>
#include <QSvgRenderer>
#include <QTimerEvent>

#include <array>

namespace {

QSvgRenderer& logoRenderer() {
    static QSvgRenderer renderer(QStringLiteral(":/Brenmoralix/frame/LogoIcon.svg"));
    return renderer;
}

// The pulse's opacities, one per step: down to the faintest and back.
constexpr std::array<qreal, 6> kPulseSteps{1.0, 0.82, 0.63, 0.45, 0.63, 0.82};
constexpr int kPulseStepMs = 200;

} // namespace

LogoMark::LogoMark(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void LogoMark::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(width(), height());
    logoRenderer().render(painter, QRectF((width() - side) / 2, (height() - side) / 2, side, side));
}

void LogoMark::setPulsing(bool pulsing) {
    if (pulsing_ == pulsing)
        return;
    pulsing_ = pulsing;
    pulseStep_ = 0;
    setOpacity(kPulseSteps[0]);
    if (pulsing_)
        pulseTimer_.start(kPulseStepMs, this);
    else
        pulseTimer_.stop();
    emit pulsingChanged();
}

void LogoMark::timerEvent(QTimerEvent* event) {
    if (event->timerId() != pulseTimer_.timerId()) {
        QQuickPaintedItem::timerEvent(event);
        return;
    }
    pulseStep_ = (pulseStep_ + 1) % int(kPulseSteps.size());
    setOpacity(kPulseSteps[std::size_t(pulseStep_)]);
}
