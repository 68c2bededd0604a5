/*
 * Paints evenly spaced one-pixel marks; a changed count or colour schedules a repaint.
 */
#include "Brenmoralix/frame/TickMarks.h"

#include <QPainter>

TickMarks::TickMarks(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void TickMarks::setCount(int value) {
    if (count_ == value)
        return;
    count_ = value;
    emit countChanged();
    update();
}

void TickMarks::setColor(const QColor& value) {
    if (color_ == value)
        return;
    color_ = value;
    emit colorChanged();
    update();
}

void TickMarks::paint(QPainter* painter) {
    if (count_ < 1 || width() < 1)
        return;
    // Five marks on a width of 101 are 25 apart, at 0, 25, 50, 75 and 100; a lone mark avoids
    // dividing by zero.
    const qreal spacing = count_ > 1 ? (width() - 1) / (count_ - 1) : 0;
    for (int i = 0; i < count_; ++i)
        painter->fillRect(QRectF(i * spacing, 0, 1, height()), color_);
}
