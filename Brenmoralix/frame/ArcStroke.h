#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

// One circular arc stroked with round caps inside the item's square: from `from` to `to`, as
// fractions of a turn measured clockwise from `origin` (0 at the bottom of the circle, 0.5 at
// the top). Coloured with `color`, or a left-to-right gradient from `color` to `endColor` when
// that is set. Drawn with QPainter, so it renders the same on every scene-graph backend.
class ArcStroke : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double from READ from WRITE setFrom NOTIFY appearanceChanged)
    Q_PROPERTY(double to READ to WRITE setTo NOTIFY appearanceChanged)
    Q_PROPERTY(double origin READ origin WRITE setOrigin NOTIFY appearanceChanged)
    Q_PROPERTY(double lineWidth READ lineWidth WRITE setLineWidth NOTIFY appearanceChanged)
    Q_PROPERTY(bool roundCaps READ roundCaps WRITE setRoundCaps NOTIFY appearanceChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY appearanceChanged)
    Q_PROPERTY(QColor endColor READ endColor WRITE setEndColor NOTIFY appearanceChanged)

public:
    explicit ArcStroke(QQuickItem* parent = nullptr);

    void paint(QPainter* painter) override;

    double from() const { return from_; }
    double to() const { return to_; }
    double origin() const { return origin_; }
    double lineWidth() const { return lineWidth_; }
    bool roundCaps() const { return roundCaps_; }
    QColor color() const { return color_; }
    QColor endColor() const { return endColor_; }
    void setFrom(double value) { set(from_, value); }
    void setTo(double value) { set(to_, value); }
    void setOrigin(double value) { set(origin_, value); }
    void setLineWidth(double value) { set(lineWidth_, value); }
    void setRoundCaps(bool value) { set(roundCaps_, value); }
    void setColor(const QColor& value) { set(color_, value); }
    void setEndColor(const QColor& value) { set(endColor_, value); }

signals:
    void appearanceChanged();

private:
    template <typename T> void set(T& field, const T& value) {
        if (field == value)
            return;
        field = value;
        emit appearanceChanged();
        update();
    }

    double from_ = 0;
    double to_ = 1;
    double origin_ = 0;
    double lineWidth_ = 1;
    bool roundCaps_ = true;
    QColor color_ = Qt::black;
    QColor endColor_; // invalid: no gradient
};
