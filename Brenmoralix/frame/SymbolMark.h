#pragma once

#include "Brenmoralix/frame/PulsingMark.h"

#include <QColor>
#include <QFont>
#include <QtQml/qqmlregistration.h>

// One glyph of a font (a system symbol from the symbol font), centred in the item, that can pulse.
// Its size, unless set, is the glyph's advance by the font's line height, as a text item's would be.
class SymbolMark : public PulsingMark {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString glyph READ glyph WRITE setGlyph NOTIFY glyphChanged)
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY fontChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit SymbolMark(QQuickItem* parent = nullptr);

    QString glyph() const { return glyph_; }
    void setGlyph(const QString& glyph);
    QFont font() const { return font_; }
    void setFont(const QFont& font);
    QColor color() const { return color_; }
    void setColor(const QColor& color);

signals:
    void glyphChanged();
    void fontChanged();
    void colorChanged();

protected:
    void drawMark(QPainter& painter, const QSizeF& size) const override;

private:
    void glyphOrFontChanged();

    QString glyph_;
    QFont font_;
    QColor color_ = Qt::black;
};
