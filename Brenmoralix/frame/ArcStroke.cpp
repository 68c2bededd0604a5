/*
 * Strokes one arc with QPainter, turning fractions of a turn into Qt's angles. paint() works only
 * from the item's size and the stored properties, whose setters ask for a repaint when a value
 * really changes.
 */
#include "Brenmoralix/frame/ArcStroke.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

ArcStroke::ArcStroke(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void ArcStroke::paint(QPainter* painter) {
    const double sweep = to_ - from_;
    // Written as negated comparisons so that NaN is turned away as well as zero and negative
    // values.
    if (!(sweep > 0) || !(lineWidth_ > 0))
        return;
    const double side = std::min(width(), height());
    const QRectF circle((width() - side) / 2 + lineWidth_ / 2, (height() - side) / 2 + lineWidth_ / 2,
                        side - lineWidth_, side - lineWidth_);
    // QPainter counts degrees counter-clockwise from 3 o'clock; our fractions run clockwise from
    // the bottom (270 degrees there).
    const double startDegrees = 270.0 - (origin_ + from_) * 360.0;
    // For origin 0 and from 0.25 the start is 180 degrees, 9 o'clock; the negative sweep runs
    // clockwise, at most one turn.
    QPainterPath path;
    path.arcMoveTo(circle, startDegrees);
    path.arcTo(circle, startDegrees, -std::min(sweep, 1.0) * 360.0);

    QPen pen;
    pen.setWidthF(lineWidth_);
    pen.setCapStyle(roundCaps_ ? Qt::RoundCap : Qt::FlatCap);
    if (endColor_.isValid()) {
        QLinearGradient gradient(0, 0, width(), 0);
        gradient.setColorAt(0, color_);
        gradient.setColorAt(1, endColor_);
        pen.setBrush(gradient);
    } else {
        pen.setColor(color_);
    }
    painter->setRenderHint(QPainter::Antialiasing);
    painter->strokePath(path, pen);
}
