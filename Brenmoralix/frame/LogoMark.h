#pragma once

#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

// The product's "LogoIcon" artwork, drawn from its SVG with the SVG renderer straight into the
// item (no image cache to keep or empty).
class LogoMark : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit LogoMark(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;
};
