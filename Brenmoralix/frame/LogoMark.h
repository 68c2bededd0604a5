#pragma once

#include "Brenmoralix/frame/PulsingMark.h"

#include <QtQml/qqmlregistration.h>

// The product's "LogoIcon" artwork, drawn from its SVG with the SVG renderer straight into the
// item (no image cache to keep or empty). While `pulsing`, it fades to 0.45 and back in 1.2 s.
class LogoMark : public PulsingMark {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit LogoMark(QQuickItem* parent = nullptr);

protected:
    void drawMark(QPainter& painter, const QSizeF& size) const override;
};
