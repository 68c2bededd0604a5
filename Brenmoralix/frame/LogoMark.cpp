/*
 * Draws the SVG artwork centred in the largest square that fits the item; a 40 by 24 item gets a
 * 24 square starting at x 8.
 */
#include "Brenmoralix/frame/LogoMark.h"

#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>

namespace {

// Loaded at the first paint and then shared, so the SVG is parsed once for all marks.
QSvgRenderer& logoRenderer() {
    static QSvgRenderer renderer(QStringLiteral(":/Brenmoralix/frame/LogoIcon.svg"));
    return renderer;
}

} // namespace

LogoMark::LogoMark(QQuickItem* parent) : PulsingMark(parent) {
    // Six steps: 1, 0.82, 0.63, 0.45 and back.
    setLow(0.45);
    setPeriod(1200);
}

void LogoMark::drawMark(QPainter& painter, const QSizeF& size) const {
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(size.width(), size.height());
    logoRenderer().render(&painter, QRectF((size.width() - side) / 2, (size.height() - side) / 2, side, side));
}
