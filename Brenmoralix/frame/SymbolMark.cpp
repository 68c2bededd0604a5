/*
 * Measures and draws a single glyph, with the setters ignoring an unchanged value. A new glyph or
 * font goes through the shared re-measuring step before the change signal, so handlers of that
 * signal already see the new implicit size.
 */
#include "Brenmoralix/frame/SymbolMark.h"

#include <QFontMetricsF>
#include <QPainter>

SymbolMark::SymbolMark(QQuickItem* parent) : PulsingMark(parent) {
    glyphOrFontChanged();
}

void SymbolMark::setGlyph(const QString& glyph) {
    if (glyph_ == glyph)
        return;
    glyph_ = glyph;
    glyphOrFontChanged();
    emit glyphChanged();
}

void SymbolMark::setFont(const QFont& font) {
    if (font_ == font)
        return;
    font_ = font;
    glyphOrFontChanged();
    emit fontChanged();
}

void SymbolMark::setColor(const QColor& color) {
    if (color_ == color)
        return;
    color_ = color;
    // A colour cannot alter the metrics, so only the drawing is renewed here, not the implicit
    // size.
    markChanged();
    emit colorChanged();
}

void SymbolMark::glyphOrFontChanged() {
    const QFontMetricsF metrics(font_);
    setImplicitSize(metrics.horizontalAdvance(glyph_), metrics.height());
    markChanged();
}

void SymbolMark::drawMark(QPainter& painter, const QSizeF& size) const {
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font_);
    painter.setPen(color_);
    painter.drawText(QRectF(QPointF(0, 0), size), Qt::AlignCenter, glyph_);
}
