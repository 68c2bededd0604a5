#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

// A row of `count` marks one pixel wide and as tall as the item, evenly spaced from the item's left
// edge to its right edge (the last mark's pixel inside it), in `color`. One item where a mark per
// rectangle made the scene graph dozens of nodes longer, nodes the software renderer walks at every
// frame of the window, whatever else moves.
class TickMarks : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int count READ count WRITE setCount NOTIFY countChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit TickMarks(QQuickItem* parent = nullptr);

    void paint(QPainter* painter) override;

    int count() const { return count_; }
    QColor color() const { return color_; }
    void setCount(int value);
    void setColor(const QColor& value);

signals:
    void countChanged();
    void colorChanged();

private:
    int count_ = 0;
    QColor color_ = Qt::black;
};
