#pragma once

#include <QBasicTimer>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

// The product's "LogoIcon" artwork, drawn from its SVG with the SVG renderer straight into the
// item (no image cache to keep or empty).
//
// While `pulsing`, the mark fades to 0.45 and back in steps of 200 ms (1.2 s a round) and stands at
// full opacity again when the pulse stops. Each step changes only the mark's opacity, so the window
// redraws the small mark once per step; the steps are taken by a plain timer of the mark's own, not
// by a QML timer and a binding, which run through the animation system and the JavaScript engine at
// every step.
class LogoMark : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool pulsing READ isPulsing WRITE setPulsing NOTIFY pulsingChanged)

public:
    explicit LogoMark(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;

    bool isPulsing() const { return pulsing_; }
    void setPulsing(bool pulsing);

signals:
    void pulsingChanged();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    bool pulsing_ = false;
    int pulseStep_ = 0;
    QBasicTimer pulseTimer_;
};
