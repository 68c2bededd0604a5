/*
 * Paints an ellipse of one colour across the whole item; a new colour calls markChanged() before
 * it is announced, and an equal one does nothing.
 */
#include "Brenmoralix/frame/DotMark.h"

#include <QPainter>

DotMark::DotMark(QQuickItem* parent) : PulsingMark(parent) {}

void DotMark::setColor(const QColor& color) {
    if (color_ == color)
        return;
    color_ = color;
    markChanged();
    emit colorChanged();
}

void DotMark::drawMark(QPainter& painter, const QSizeF& size) const {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(QRectF(QPointF(0, 0), size));
}
