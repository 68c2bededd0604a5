#pragma once

#include "Brenmoralix/frame/PulsingMark.h"

#include <QColor>
#include <QtQml/qqmlregistration.h>

// A round dot of one colour filling the item, that can pulse (a state's light: "Charging").
class DotMark : public PulsingMark {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit DotMark(QQuickItem* parent = nullptr);

    QColor color() const { return color_; }
    void setColor(const QColor& color);

signals:
    void colorChanged();

protected:
    void drawMark(QPainter& painter, const QSizeF& size) const override;

private:
    QColor color_ = Qt::black;
};
